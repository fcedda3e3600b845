/*
 * Takes a provider from its id to the data that is ready to be written.
 * make_builtin_secret_provider picks the class, provide asks that class for its raw data through
 * secret_data, and apply_secret_mapping then reshapes the data with CEL expressions if the spec
 * has a mapping. Temporary JSON copies of the values are wiped along the way, and error texts name
 * keys and expressions but not values.
 */
#include "executors/tasks/product/secret_provider/secret_provider.h"

#include "executors/tasks/product/secret_provider/cluster_issuer_secrets.h"
#include "executors/tasks/product/secret_provider/harbor_pull_secret.h"
#include "executors/tasks/product/secret_provider/platform_core_smtp.h"
#include "executors/tasks/product/value_provider/value_transforms.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::secret_provider {
namespace {

std::string_view json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::string: return "string";
        // Signed, unsigned and floating-point numbers are separate kinds in nlohmann and all end
        // here.
        default: return "number";
    }
}

// Overwrites the texts of a JSON value that held secret data.
void wipe_texts(nlohmann::json& value) {
    if (value.is_string()) {
        util::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        // Goes down through arrays and objects by reference; the keys of an object are not
        // overwritten.
        for (auto& member : value) wipe_texts(member);
    }
}

std::string target_prefix(const std::string& key, const std::string& expression) {
    return "secret transform target '" + key + "' (expr '" + expression + "')";
}

}  // namespace

util::Result<std::optional<ProvidedSecret>> SecretProvider::provide(const context::InstallContext& context) const {
    std::optional<SecretData> data = QV_TRY(secret_data(context));
    if (!data) return std::nullopt;
    if (spec_.mapping) data = QV_TRY(apply_secret_mapping(*spec_.mapping, std::move(*data)));
    // The result points at this provider's own spec_, so the provider must outlive it.
    return ProvidedSecret{&spec_, std::move(*data)};
}

util::Result<SecretData> apply_secret_mapping(const TextMap& mapping, SecretData data) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : data) {
        if (!util::is_valid_utf8(value.expose())) {
            // Values of earlier keys are already in the object, so they are wiped before leaving.
            wipe_texts(object);
            return util::fail("failed to encode secret data for CEL: the value of '" + key + "' is not valid UTF-8");
        }
        object[key] = std::string(value.expose());
    }
    auto context = value_provider::bind_cel_data(object);
    // Wiped before the binding's result is tested, which covers its failure as well.
    wipe_texts(object);
    if (!context) return util::fail(context.error());
    // Comes after the encoding test, so an invalid value fails even when the mapping is empty.
    if (mapping.empty()) return data;

    // The context was bound before the loop, so expressions see the original data and not earlier
    // results: a -> data.b with b -> data.a swaps the two values. Keys the mapping does not name
    // stay in the result.
    for (const auto& [key, expression] : mapping) {
        auto program = cel::compile(expression);
        if (!program) return util::fail("invalid CEL expression '" + expression + "': " + program.error().message());
        auto result = program->evaluate(*context);
        // The evaluator's message is dropped because it could quote a value. The compile error
        // above may be shown, since compiling sees the expression and no data.
        if (!result) return util::fail(target_prefix(key, expression) +
                                       " failed to evaluate (details withheld to avoid leaking secret material)");
        auto json = cel::to_json(*result);
        if (!json) return util::fail(target_prefix(key, expression) + " produced a non-representable value");
        if (!json->is_string()) {
            const std::string kind(json_kind(*json));
            wipe_texts(*json);
            return util::fail(target_prefix(key, expression) + " must evaluate to a string, got a " + kind + " value");
        }
        data[key] = util::SecretString(json->get_ref<const std::string&>());
        wipe_texts(*json);
    }
    return data;
}

// The caller must test for null, which is the answer to an unknown id.
std::unique_ptr<SecretProvider> make_builtin_secret_provider(std::string_view id, SecretSpec spec) {
    if (id == harbor_pull_secret_provider_id) return std::make_unique<HarborPullSecretProvider>(std::move(spec));
    if (id == platform_core_smtp_provider_id) return std::make_unique<PlatformCoreSmtpProvider>(std::move(spec));
    if (id == cluster_issuer_dns01_provider_id) return std::make_unique<ClusterIssuerDns01Provider>(std::move(spec));
    if (id == cluster_issuer_manual_tls_provider_id)
        return std::make_unique<ClusterIssuerManualTlsProvider>(std::move(spec));
    return nullptr;
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
