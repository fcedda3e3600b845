/*
 * Builds the JSON bodies for applying a provider's namespace and secret, and overwrites the secret
 * values in such a body afterwards. The caller dumps the object first and then wipes it, since
 * after wipe_string_data the values are gone.
 */
#include "executors/tasks/product/secret_provider/provider_secret_objects.h"

#include <string>

namespace installer_commons::executors::tasks::product::secret_provider {
namespace {

nlohmann::json text_object(const TextMap& map) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

}  // namespace

nlohmann::json secret_namespace_object(const SecretSpec& spec) {
    return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", spec.namespace_}}}};
}

nlohmann::json provider_secret_object(const SecretSpec& spec, const SecretData& data) {
    nlohmann::json metadata = {{"name", spec.name}, {"namespace", spec.namespace_}};
    // Empty maps are left out, so the applied object does not mention the field at all.
    if (!spec.annotations.empty()) metadata["annotations"] = text_object(spec.annotations);
    if (!spec.labels.empty()) metadata["labels"] = text_object(spec.labels);
    nlohmann::json string_data = nlohmann::json::object();
    for (const auto& [key, value] : data) string_data[key] = std::string(value.expose());
    nlohmann::json secret = {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", std::move(metadata)},
                             {"type", std::string(kubernetes_secret_type(spec.type))}};
    // Moved, not copied, so the values sit in one place in the tree, where wipe_string_data finds
    // them.
    secret["stringData"] = std::move(string_data);
    return secret;
}

void wipe_string_data(nlohmann::json& secret) {
    auto it = secret.find("stringData");
    // An object without string data is left as it is, so the call is harmless there.
    if (it == secret.end() || !it->is_object()) return;
    for (auto& value : *it)
        if (value.is_string()) util::wipe(value.get_ref<std::string&>());
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
