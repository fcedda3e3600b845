#pragma once
// The index of a catalogue's modules, children included, by id in catalogue order (depth
// first), with the parent of every nested module; building it checks the dependencies for a
// cycle. The index points into the catalogue document and must not outlive it.
#include <cstddef>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "executors/tasks/product/bundle_deployer.h"
#include "util/uuid.h"

namespace installer_commons::executors::tasks::product {

struct BundleIndex {
    // Module records in index order; an id given twice keeps its first position and refers
    // to its last record.
    std::vector<const BundleDeployer*> by_id;
    // Position of each id in by_id.
    std::unordered_map<util::Uuid, std::size_t> positions;
    // Id of every nested module -> id of the module listing it in `children`.
    std::unordered_map<util::Uuid, util::Uuid> parent_of;
};

// The index, or the id of the first module met a second time on a dependency path (the search
// follows `dependencies` only, entering modules in index order, and passes over ids that are
// not in the catalogue).
std::expected<BundleIndex, util::Uuid> index_bundles(const std::vector<BundleDeployer>& bundles);

// The position of the id in the index order, or none.
std::optional<std::size_t> find_bundle(const BundleIndex& index, const util::Uuid& id);

}  // namespace installer_commons::executors::tasks::product
