#pragma once
// The JSON view of a catalogue's module list: the data the chart-value templates see under
// `bundles`, and, written as YAML, the text that the deployment renders and reads back as a
// catalogue. Every module the view writes reads back to an equal record.
#include <vector>

#include <nlohmann/json.hpp>

#include "executors/tasks/product/bundle_deployer.h"

namespace installer_commons::executors::tasks::product {

// One object per module, in list order, members in ascending byte order: id (lower-case
// hyphenated), name, version, namespace, description, system, charts, operators, resources,
// forecast (null when none), dependencies, children (the same view, to any depth).
// A chart writes its one location member (repository, uri or local), values, namespace and
// timeout as null when absent; an operator its deployment-method member and values only when
// present; a value-provider reference its transform only when present. A module whose
// resources were not given (three empty quantities) has no `resources` member, so that it
// reads back with the same default instead of being refused for its empty quantities.
nlohmann::json bundle_to_json(const std::vector<BundleDeployer>& bundles);

}  // namespace installer_commons::executors::tasks::product
