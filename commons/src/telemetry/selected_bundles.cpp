#include "telemetry/selected_bundles.h"

namespace installer_commons::telemetry {

using executors::tasks::product::BundleDeployer;

namespace {

void walk(const std::vector<BundleDeployer>& modules, std::vector<const BundleDeployer*>& out) {
    for (const auto& module : modules) out.push_back(&module);
    for (const auto& module : modules) walk(module.children, out);
}

}  // namespace

std::vector<const BundleDeployer*> flatten_bundles(const std::vector<BundleDeployer>& modules) {
    std::vector<const BundleDeployer*> out;
    walk(modules, out);
    return out;
}

BundleIndex index_catalogue_modules(const std::vector<BundleDeployer>& modules) {
    BundleIndex index;
    for (const auto& module : modules) {
        index.insert_or_assign(module.id, &module);
        for (const auto* descendant : flatten_bundles(module.children)) index.insert_or_assign(descendant->id, descendant);
    }
    return index;
}

std::vector<TelemetryBundle> collect_selected_bundles(const BundleIndex& index, const std::vector<util::Uuid>& selected) {
    std::vector<TelemetryBundle> out;
    for (const auto& id : selected) {
        auto it = index.find(id);
        if (it == index.end()) continue;
        out.push_back(TelemetryBundle{it->second->name, it->second->version});
    }
    return out;
}

}  // namespace installer_commons::telemetry
