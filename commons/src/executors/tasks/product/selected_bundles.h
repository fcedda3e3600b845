#pragma once
// The modules an installation selected, as the telemetry record names them: the catalogue
// indexed by module id (children at any depth included) and the selection looked up in it.
#include <map>
#include <vector>

#include "executors/tasks/product/bundle_deployer.h"
#include "telemetry/recorder.h"
#include "util/uuid.h"

namespace installer_commons::executors::tasks::product {

// The telemetry command's index of the catalogue (the step's own is bundle_index.h's).
using ModuleIdIndex = std::map<util::Uuid, const BundleDeployer*>;

// Every module of the list in order, then, for each module of the list in order, the same
// walk over its children: each descendant of the list once. The pointers point into `modules`.
std::vector<const BundleDeployer*> flatten_bundles(const std::vector<BundleDeployer>& modules);

// The index of a catalogue's modules by id: each top-level module in order, then its
// descendants (flatten_bundles); a later module with an id already indexed replaces the earlier.
ModuleIdIndex index_catalogue_modules(const std::vector<BundleDeployer>& modules);

// The name and version of each selected id found in the index, in the order of the selection
// (repeats repeated); ids missing from the index are skipped.
std::vector<telemetry::TelemetryBundle> collect_selected_bundles(const ModuleIdIndex& index,
                                                                const std::vector<util::Uuid>& selected);

}  // namespace installer_commons::executors::tasks::product
