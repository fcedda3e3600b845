/*
 * Takes the catalogue from text with placeholders to deployed modules. The catalogue becomes a
 * JSON view, is written as YAML, rendered as a template with that same view as its data, and
 * parsed back into a second Bundle. `run_bundles` then builds the provider registries, merges the
 * configured product values over the catalogue's, puts the modules in dependency order and passes
 * them one by one to the deployer. Rendering has to come first, since registries, values and index
 * are all made from the rendered copy.
 */
#include "executors/tasks/product/bundles.h"

#include <string>

#include "config/validation/domain.h"
#include "doc/json.h"
#include "doc/yaml.h"
#include "executors/tasks/product/bundle_index.h"
#include "executors/tasks/product/bundle_view.h"
#include "executors/tasks/product/deploy_order.h"
#include "executors/tasks/product/product_config_check.h"
#include "executors/tasks/product/provider_config.h"
#include "executors/tasks/product/secret_provider/secret_provider.h"
#include "executors/tasks/product/value_provider/cluster_issuer.h"
#include "executors/tasks/product/value_provider/installed_modules.h"
#include "executors/tasks/product/value_provider/platform_core.h"
#include "template/template_engine.h"

namespace installer_commons::executors::tasks::product::bundles {
namespace {

using nlohmann::json;

json secret_providers_view(const std::map<std::string, SecretProviderConfig>& providers) {
    json out = json::object();
    for (const auto& [id, provider] : providers) out[id] = secret_provider_to_json(provider);
    return out;
}

json value_providers_view(const std::map<std::string, ValueProviderConfig>& providers) {
    json out = json::object();
    for (const auto& [id, provider] : providers) out[id] = value_provider_to_json(provider);
    return out;
}

json values_view(const json& values, const std::optional<config::GlobalApplicationValues>& global) {
    json out = values;
    json global_value = global ? json{{"hostname", global->hostname}} : json(nullptr);
    // The merge keeps other keys the catalogue has under `global` and sets `hostname` over one
    // already there. Without global settings, the null replaces the whole `global` member.
    merge_json(out, json{{"global", std::move(global_value)}});
    return out;
}

// The hostname is pasted into YAML scalars of the catalogue text as it is: only a host name
// (letters, digits, "-" and ".") is sure to leave every scalar style intact.
util::Result<void> check_hostname(const std::optional<config::GlobalApplicationValues>& global) {
    // An absent or empty hostname passes, as there are no characters to check.
    if (!global || global->hostname.empty() || config::validation::is_valid_host_name(global->hostname)) return {};
    return std::unexpected(util::Error("The deployment hostname '" + global->hostname +
                                       "' is not a valid host name: only letters, digits, '-' and '.' can be "
                                       "placed into the product catalogue"));
}

// The value provider of a built-in id, none for another id.
std::unique_ptr<value_provider::ValueProvider> make_value_provider(std::string_view id,
                                                                   const std::optional<TextMap>& mapping) {
    if (id == value_provider::installed_modules_provider_id)
        return std::make_unique<value_provider::InstalledModulesProvider>(mapping);
    if (id == value_provider::platform_core_provider_id)
        return std::make_unique<value_provider::PlatformCoreProvider>(mapping);
    if (id == value_provider::cluster_issuer_provider_id)
        return std::make_unique<value_provider::ClusterIssuerProvider>(mapping);
    // Null tells the caller to leave the id out of the registry; it is not an error here.
    return nullptr;
}

}  // namespace

void merge_json(json& target, const json& source) {
    // Objects are merged key by key and anything else is replaced whole: {"a":{"x":1,"y":2}} with
    // {"a":{"y":3}} gives {"a":{"x":1,"y":3}}, while the list [1,2] with [3] gives [3]. A null in
    // the source overwrites too.
    if (target.is_object() && source.is_object()) {
        for (const auto& [key, value] : source.items()) {
            auto it = target.find(key);
            if (it != target.end()) merge_json(*it, value);
            else target[key] = value;
        }
        return;
    }
    target = source;
}

json catalogue_view(const Bundle& catalogue, const std::optional<config::GlobalApplicationValues>& global) {
    json view = json::object();
    view["bundles"] = bundle_to_json(catalogue.bundles);
    view["secret-providers"] = secret_providers_view(catalogue.secret_providers);
    view["value-providers"] = value_providers_view(catalogue.value_providers);
    view["values"] = values_view(catalogue.values, global);
    return view;
}

util::Result<Bundle> render_bundle_catalogue(const Bundle& catalogue,
                                             const std::optional<config::GlobalApplicationValues>& global) {
    if (auto checked = check_hostname(global); !checked) return std::unexpected(checked.error());
    // One view serves as both the text and the template data, so a placeholder can refer to any
    // part of the catalogue, the module list included.
    const json view = catalogue_view(catalogue, global);
    auto value = doc::json::to_value(view);
    if (!value) return std::unexpected(value.error());
    auto text = doc::yaml::emit(*value);
    if (!text) return std::unexpected(text.error());

    // With square-bracket delimiters, `{{ ... }}` in a chart value is ordinary text and passes
    // through this rendering unchanged.
    template_engine::Syntax syntax;
    syntax.variable_start = "[[";
    syntax.variable_end = "]]";
    syntax.block_start = "[%";
    syntax.block_end = "%]";
    syntax.comment_start = "[#";
    syntax.comment_end = "#]";
    const template_engine::Environment environment(syntax);
    auto compiled = environment.compile(*text, "bundle-catalogue");
    if (!compiled) return std::unexpected(compiled.error());
    // This is a single pass over the text, and the view still holds unrendered strings: a
    // placeholder that yields a value with another placeholder in it leaves the inner one as plain
    // text.
    auto rendered = compiled->render(view);
    if (!rendered) return std::unexpected(rendered.error());
    // The rendered text goes through the same reader as a loaded catalogue, so a placeholder that
    // turns an id into something other than a UUID is refused here.
    return parse_bundle_catalogue(*rendered);
}

void build_provider_registries(const Bundle& rendered, context::InstallContext& context) {
    context::SecretProviderRegistry secrets;
    for (const auto& [id, declaration] : rendered.secret_providers)
        if (auto provider = secret_provider::make_builtin_secret_provider(id, declaration.secret)) secrets[id] = std::move(provider);

    context::ValueProviderRegistry values;
    for (const auto& [id, declaration] : rendered.value_providers)
        if (auto provider = make_value_provider(id, declaration.mapping)) values[id] = std::move(provider);
    std::vector<const Chart*> charts;
    for (const auto& module : rendered.bundles) collect_charts(module, charts);
    // A chart may name a built-in value provider that the catalogue does not declare; it is added
    // without a mapping. The `contains` check keeps a declared provider, with its mapping, from
    // being replaced.
    for (const Chart* chart : charts)
        for (const auto& ref : chart->value_providers)
            if (!values.contains(ref.id))
                if (auto provider = make_value_provider(ref.id, std::nullopt))
                    values[ref.id] = std::move(provider);

    // Both registries are replaced whole, so providers from an earlier run do not linger in the
    // context.
    context.secret_providers = std::move(secrets);
    context.value_providers = std::move(values);
}

util::Status run_bundles(const Bundle& catalogue, context::InstallContext& context, const ModuleDeployer& deploy) {
    if (!context.config.products) return util::fail("No BundleInput in context");
    const json products_values = context.config.products->values;
    // `rendered` has to live until the loop below ends, because the index and the deploy order
    // hold pointers into its module list.
    const Bundle rendered = QV_TRY(render_bundle_catalogue(catalogue, context.config.settings.global));
    build_provider_registries(rendered, context);
    // Taken once, before any module is deployed, so modules recorded as installed during this run
    // do not alter its order.
    const auto ids = installed_and_selected_ids(context);

    json merged = rendered.values;
    // Product values from the configuration win over the catalogue's: `replicas` 1 in the
    // catalogue and 3 in the configuration give 3.
    merge_json(merged, products_values);

    auto index = index_bundles(rendered.bundles);
    if (!index) return util::fail(circular_dependency_error(index.error()));
    const DeployOrder order = QV_TRY(bundle_deploy_order(*index, ids));

    for (const BundleDeployer* module : order) {
        const std::string id = module->id.to_string();
        const std::string name = "Installing " + module->name;
        context::report_progress(*context.progress_reporter, id, name, context::ProgressStatus::started);
        // The order points to const records, so the run's values go into a copy. Its `base_values`
        // is null after parsing, and merging into null simply takes over `merged` as a whole.
        BundleDeployer copy = *module;
        merge_json(copy.base_values, merged);
        // The first failure is reported and returned at once; modules later in the order are not
        // started and get no progress report.
        if (auto deployed = deploy(copy, context); !deployed) {
            const util::Error& error = deployed.error();
            context::report_progress(*context.progress_reporter, id, name, context::ProgressStatus::failed,
                                     error.message(), error.debug());
            return deployed;
        }
        context::report_progress(*context.progress_reporter, id, name, context::ProgressStatus::completed);
    }
    return {};
}

}  // namespace installer_commons::executors::tasks::product::bundles
