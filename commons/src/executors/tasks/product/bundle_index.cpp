/*
 * Flattens the module tree into one list with lookups by id, then walks the dependency graph over
 * that list to refuse a cycle. The flattening has to be finished first, because the search finds
 * each dependency's record through the completed positions.
 */
#include "executors/tasks/product/bundle_index.h"

#include <unordered_set>
#include <utility>

namespace installer_commons::executors::tasks::product {
namespace {

// Adds the modules and their descendants depth first. An explicit stack keeps deep nesting
// off the call stack.
void add_modules(BundleIndex& index, const std::vector<BundleDeployer>& top) {
    struct Pending {
        const BundleDeployer* module;
        const util::Uuid* parent;
    };
    std::vector<Pending> stack;
    // Pushed in reverse because the stack hands back its last entry first: top-level A with
    // children A1 and A2, then B, come out as A, A1, A2, B.
    for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back({&*it, nullptr});
    while (!stack.empty()) {
        auto [module, parent] = stack.back();
        stack.pop_back();
        // When an id repeats, the children of both records are still walked, though only the later
        // record stays in `by_id`.
        if (auto found = index.positions.find(module->id); found != index.positions.end()) {
            index.by_id[found->second] = module;
        } else {
            index.positions.emplace(module->id, index.by_id.size());
            index.by_id.push_back(module);
        }
        if (parent) index.parent_of.insert_or_assign(module->id, *parent);
        for (auto it = module->children.rbegin(); it != module->children.rend(); ++it)
            stack.push_back({&*it, &module->id});
    }
}

// Depth-first search over `dependencies`; the id met again on the current path, if any.
std::optional<util::Uuid> find_cycle(const BundleIndex& index) {
    std::unordered_set<util::Uuid> visited;
    std::unordered_set<util::Uuid> on_path;
    struct Frame {
        util::Uuid id;
        const std::vector<util::Uuid>* dependencies;
        std::size_t next = 0;
    };
    std::vector<Frame> path;
    // `positions.at` throws for an unknown id, so an id must be known to be in the index before it
    // is entered.
    const auto enter = [&](const util::Uuid& id) {
        on_path.insert(id);
        path.push_back({id, &index.by_id[index.positions.at(id)]->dependencies});
    };
    for (const BundleDeployer* start : index.by_id) {
        if (visited.contains(start->id)) continue;
        on_path.clear();
        enter(start->id);
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next == top.dependencies->size()) {
                on_path.erase(top.id);
                visited.insert(top.id);
                path.pop_back();
                continue;
            }
            // `dep` refers into the catalogue, not into `path`, so it stays valid when entering it
            // makes `path` grow. `top` may not, and is not used after that.
            const util::Uuid& dep = (*top.dependencies)[top.next++];
            if (!index.positions.contains(dep)) continue;  // not in the catalogue: passed over
            // With A -> B -> C -> B the result is B. In a diamond, A -> B -> D and A -> C -> D, D
            // is already finished when met again and the next check skips it.
            if (on_path.contains(dep)) return dep;
            if (visited.contains(dep)) continue;
            enter(dep);
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<BundleIndex, util::Uuid> index_bundles(const std::vector<BundleDeployer>& bundles) {
    BundleIndex index;
    add_modules(index, bundles);
    if (auto cycle = find_cycle(index)) return std::unexpected(*cycle);
    return index;
}

std::optional<std::size_t> find_bundle(const BundleIndex& index, const util::Uuid& id) {
    auto it = index.positions.find(id);
    if (it == index.positions.end()) return std::nullopt;
    return it->second;
}

}  // namespace installer_commons::executors::tasks::product
