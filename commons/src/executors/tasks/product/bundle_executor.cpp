/*
 * Presents the catalogue deployment as one installation step. Planning and running use the same
 * selection, `installed_and_selected_ids`, and the same dependency order: `steps` works them out
 * on the catalogue as loaded, while `execute` hands over to `run_bundles`, which renders the
 * catalogue first. Validation and the input fingerprint both take in the process's registry
 * overrides next to the configuration.
 */
#include "executors/tasks/product/bundle_executor.h"

#include "executors/tasks/product/bundles.h"

#include "config/overrides.h"
#include "executors/fingerprint.h"
#include "executors/input_encoding.h"
#include "executors/tasks/product/bundle_index.h"
#include "executors/tasks/product/deploy_order.h"
#include "executors/tasks/product/product_config_check.h"

namespace installer_commons::executors::tasks::product {

ToolRequirement helm_tool() {
    const std::string version = "4.0.0";
    // The one `version` fills the download address and is also the version the requirement asks
    // for, so the two cannot drift apart.
    return ToolRequirement{
        ToolRequirement::ArchiveUrl{tool_download_url("https://get.helm.sh/helm-v{version}-{os}-{architecture}.tar.gz", version)},
        "helm", {"version", "--short"}, version};
}

std::string bundle_input_fingerprint(const config::Config& config, const config::RegistryOverrides& overrides) {
    FingerprintEncoder encoder;
    // A flag goes ahead of each optional part and a count ahead of the ids, so that an absent
    // section and an empty selection encode differently: the first gives just a false flag, the
    // second a true flag and the count 0.
    encoder.tag(config.products.has_value());
    if (config.products) {
        encoder.u64(config.products->bundles_to_install.size());
        for (const auto& id : config.products->bundles_to_install) encoder.uuid(id);
    }
    // The password stays inside the resolved record, which wipes it when released.
    const auto credentials = config::resolve_registry_credentials(config.settings.harbor, overrides);
    encoder.tag(credentials.has_value());
    if (credentials) encode_credential_pair(*credentials, encoder);
    return input_fingerprint(encoder.take());
}

bool BundleExecutor::enabled(const context::InstallContext& context) const {
    const auto& products = context.config.products;
    return !catalogue_.bundles.empty() && products && !products->bundles_to_install.empty();
}

util::Status BundleExecutor::execute(context::InstallContext& context) {
    return bundles::run_bundles(catalogue_, context, deploy_bundle);
}

std::vector<ToolRequirement> BundleExecutor::required_tools() const { return {helm_tool(), kubectl_tool()}; }

std::uint64_t BundleExecutor::estimated_seconds(const context::InstallContext& context) const {
    std::uint64_t total = 0;
    // The loop takes in modules that are not selected, so this total can differ from the sum over
    // `steps`.
    for (const auto& module : catalogue_.bundles) total += estimate_bundle_seconds(module, context);
    return total;
}

std::vector<ExecutorStep> BundleExecutor::steps(const context::InstallContext& context) const {
    auto index = index_bundles(catalogue_.bundles);
    if (!index) return {};
    auto order = bundle_deploy_order(*index, installed_and_selected_ids(context));
    if (!order) return {};
    // The order holds pointers into `catalogue_`; each step copies the id and name it needs, so
    // the result does not depend on them.
    std::vector<ExecutorStep> steps;
    steps.reserve(order->size());
    for (const BundleDeployer* module : *order)
        steps.push_back({module->id.to_string(), "Installing " + module->name, estimate_bundle_seconds(*module, context)});
    return steps;
}

std::optional<ValidationErrors> BundleExecutor::validate(const context::InstallContext& context) const {
    auto checked = validate_product_config(catalogue_, context.config, config::registry_overrides());
    if (checked) return std::nullopt;
    return std::move(checked).error();
}

std::string BundleExecutor::input_fingerprint(const context::InstallContext& context) const {
    return bundle_input_fingerprint(context.config, config::registry_overrides());
}

}  // namespace installer_commons::executors::tasks::product
