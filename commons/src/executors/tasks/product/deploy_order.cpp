/*
 * Turns the module index into a deployment order and estimates how long one module takes to
 * install. The ordering functions share one depth-first walk, place, which emits a module after
 * its parent chain and its dependencies. Callers keep one `placed` set and one `order` across
 * their calls, so a module reached by several routes is emitted once. The order holds pointers
 * into the catalogue, which must therefore outlive it. The estimate stands apart from the ordering
 * and compares a module's charts with the releases already deployed.
 */
#include "executors/tasks/product/deploy_order.h"

#include <set>

#include "util/text.h"

namespace installer_commons::executors::tasks::product {

util::Error circular_dependency_error(const util::Uuid& id) {
    return util::Error("circular bundle dependency involving " + id.to_string());
}

std::vector<util::Uuid> installed_and_selected_ids(const context::InstallContext& context) {
    std::set<util::Uuid> ids = context.state.installed_modules;
    if (context.config.products) ids.insert(context.config.products->bundles_to_install.begin(),
                                            context.config.products->bundles_to_install.end());
    return {ids.begin(), ids.end()};
}

namespace {

// The walk of visit_bundle; on failure `met_again` names the module that cannot be ordered.
bool place(const BundleIndex& index, std::unordered_set<util::Uuid>& placed, DeployOrder& order, const util::Uuid& id,
           util::Uuid& met_again) {
    // One module being placed. The two progress fields let the loop resume where it left off once
    // a parent or dependency pushed above this frame is finished.
    struct Frame {
        const BundleDeployer* module;
        bool parent_done = false;
        std::size_t next_dependency = 0;
    };
    std::vector<Frame> path;
    std::unordered_set<util::Uuid> on_path;
    // Starts placing `next` unless it is placed or unknown; a module already on the path
    // cannot come before itself.
    const auto enter = [&](const util::Uuid& next) -> bool {
        // This test must come before the one for the path: a module that is finished may be needed
        // again by many others, while one that is unfinished means a cycle.
        if (placed.contains(next)) return true;
        auto position = find_bundle(index, next);
        if (!position) return true;
        if (!on_path.insert(next).second) {
            met_again = next;
            return false;
        }
        path.push_back({index.by_id[*position]});
        return true;
    };
    if (!enter(id)) return false;
    while (!path.empty()) {
        Frame& top = path.back();
        const BundleDeployer& module = *top.module;
        if (!top.parent_done) {
            // Recorded before enter runs, because enter may grow `path` and leave `top` dangling.
            // `module` stays valid, as it refers to the catalogue and not to the frame.
            top.parent_done = true;
            if (auto parent = index.parent_of.find(module.id); parent != index.parent_of.end())
                if (!enter(parent->second)) return false;
            continue;
        }
        if (top.next_dependency < module.dependencies.size()) {
            if (!enter(module.dependencies[top.next_dependency++])) return false;
            continue;
        }
        // Reached once the parent and the dependencies are done. For a module A with parent P and
        // dependency D, neither needing anything more, the order becomes P, D, A.
        on_path.erase(module.id);
        placed.insert(module.id);
        order.push_back(&module);
        path.pop_back();
    }
    return true;
}

}  // namespace

util::Status visit_bundle(const BundleIndex& index, std::unordered_set<util::Uuid>& placed, DeployOrder& order,
                          const util::Uuid& id) {
    util::Uuid met_again;
    if (!place(index, placed, order, id, met_again)) return util::fail(circular_dependency_error(met_again));
    return {};
}

std::optional<util::Uuid> unorderable_module(const BundleIndex& index) {
    std::unordered_set<util::Uuid> placed;
    // Needed by place but thrown away. Sharing `placed` over the loop keeps modules that are
    // already ordered from being walked again.
    DeployOrder order;
    util::Uuid met_again;
    for (const BundleDeployer* module : index.by_id)
        if (!place(index, placed, order, module->id, met_again)) return met_again;
    return std::nullopt;
}

util::Result<DeployOrder> bundle_deploy_order(const BundleIndex& index, const std::vector<util::Uuid>& ids) {
    const std::unordered_set<util::Uuid> selected(ids.begin(), ids.end());
    std::unordered_set<util::Uuid> placed;
    DeployOrder order;
    // A system module brings its parent and dependencies with it, even when those are neither
    // system modules nor selected.
    for (const BundleDeployer* module : index.by_id)
        if (module->system) QV_TRY_VOID(visit_bundle(index, placed, order, module->id));
    if (!selected.empty())
        for (const BundleDeployer* module : index.by_id)
            if (selected.contains(module->id)) QV_TRY_VOID(visit_bundle(index, placed, order, module->id));
    return order;
}

std::uint64_t estimate_bundle_seconds(const BundleDeployer& module, const std::optional<context::DeployedCharts>& deployed) {
    const std::uint64_t charts = module.charts.size();
    std::uint64_t found = 0;
    if (deployed && charts > 0) {
        for (const Chart& chart : module.charts) {
            const std::string& ns = chart.namespace_ ? *chart.namespace_ : module.namespace_;
            const std::string text = chart.name + "-" + chart.version;
            // A release counts by its namespace and chart alone, whatever its release name.
            for (const auto& release : *deployed) {
                if (release.namespace_ == ns && release.chart == text) {
                    ++found;
                    // Stopping at the first match counts a chart at most once, so `found` cannot
                    // exceed `charts` and the subtraction below cannot wrap.
                    break;
                }
            }
        }
    }
    const std::uint64_t missing = charts - found;
    // With 3 charts, 1 of them found, and 2 operators this gives 180*2 + 5*1 + 90*2 + 60 = 605
    // seconds.
    if (!module.forecast)
        return 180 * missing + 5 * found + 90 * static_cast<std::uint64_t>(module.operators.size()) + 60;
    const std::uint64_t forecast = *module.forecast;
    if (charts == 0) return forecast;
    // The share of the forecast never exceeds the forecast: the product alone may need more
    // than 64 bits.
    const auto share = static_cast<unsigned __int128>(missing) * forecast / charts;
    // The division rounds down: a forecast of 100 with 2 of 3 charts missing gives 66, plus 5 for
    // the chart found, so 71.
    return static_cast<std::uint64_t>(share) + 5 * found;
}

std::uint64_t estimate_bundle_seconds(const BundleDeployer& module, const context::InstallContext& context) {
    return estimate_bundle_seconds(module, context.deployed_charts);
}

std::string tool_download_url(std::string_view url_template, std::string_view version) {
    // Each replacement works on the result of the one before, so a placeholder inside `version`
    // would be filled in too.
    std::string url = util::replace_all(url_template, "{version}", version);
    url = util::replace_all(url, "{os}", "linux");
    return util::replace_all(url, "{architecture}", "amd64");
}

ToolRequirement kubectl_tool() {
    const std::string version = "1.32.0";
    return ToolRequirement{
        ToolRequirement::ExecutableUrl{
            tool_download_url("https://dl.k8s.io/release/v{version}/bin/{os}/{architecture}/kubectl", version)},
        "kubectl", {"version", "--client"}, version};
}

}  // namespace installer_commons::executors::tasks::product
