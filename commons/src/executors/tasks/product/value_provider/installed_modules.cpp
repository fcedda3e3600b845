/*
 * Loads the catalogue, gathers the installed and selected ids, indexes the bundles and lists the
 * resulting deploy order as id and name pairs; a failed load, index or ordering ends the call with
 * an error.
 */
#include "executors/tasks/product/value_provider/installed_modules.h"

#include "executors/tasks/product/bundle.h"
#include "executors/tasks/product/bundle_index.h"
#include "executors/tasks/product/deploy_order.h"

namespace installer_commons::executors::tasks::product::value_provider {

util::Result<nlohmann::json> installed_modules_values(const context::InstallContext& context) {
    const Bundle catalogue = QV_TRY(load_bundle_catalogue());
    const auto wanted = installed_and_selected_ids(context);
    auto index = index_bundles(catalogue.bundles);
    if (!index) return util::fail(circular_dependency_error(index.error()));
    const DeployOrder order = QV_TRY(bundle_deploy_order(*index, wanted));
    // Starting from an explicit array makes an empty order give [] instead of null.
    nlohmann::json modules = nlohmann::json::array();
    for (const BundleDeployer* module : order)
        modules.push_back(nlohmann::json{{"id", module->id.to_string()}, {"name", module->name}});
    return nlohmann::json{{"installedModules", std::move(modules)}};
}

}  // namespace installer_commons::executors::tasks::product::value_provider
