/*
 * Flattens the catalogue's module tree into pointers, indexes them by id, and resolves a selection
 * to name and version pairs. List and index own nothing: the vector they were built from must
 * outlive them and stay unmodified while they are used.
 */
#include "executors/tasks/product/selected_bundles.h"

namespace installer_commons::executors::tasks::product {

namespace {

void walk(const std::vector<BundleDeployer>& modules, std::vector<const BundleDeployer*>& out) {
    // Siblings go out before any child, so the list A (with child A1), B comes out as A, B, A1.
    for (const auto& module : modules) out.push_back(&module);
    for (const auto& module : modules) walk(module.children, out);
}

}  // namespace

std::vector<const BundleDeployer*> flatten_bundles(const std::vector<BundleDeployer>& modules) {
    std::vector<const BundleDeployer*> out;
    walk(modules, out);
    return out;
}

ModuleIdIndex index_catalogue_modules(const std::vector<BundleDeployer>& modules) {
    ModuleIdIndex index;
    for (const auto& module : modules) {
        // Overwriting makes catalogue order decide between duplicates: a top-level module beats a
        // same-id descendant of an earlier one.
        index.insert_or_assign(module.id, &module);
        for (const auto* descendant : flatten_bundles(module.children)) index.insert_or_assign(descendant->id, descendant);
    }
    return index;
}

std::vector<telemetry::TelemetryBundle> collect_selected_bundles(const ModuleIdIndex& index, const std::vector<util::Uuid>& selected) {
    std::vector<telemetry::TelemetryBundle> out;
    for (const auto& id : selected) {
        auto it = index.find(id);
        if (it == index.end()) continue;
        out.push_back(telemetry::TelemetryBundle{it->second->name, it->second->version});
    }
    return out;
}

}  // namespace installer_commons::executors::tasks::product
