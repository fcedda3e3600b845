#pragma once
// Which modules of the catalogue a product run deploys, in which order, and how long each is
// expected to take; the kubectl tool the product steps declare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "context/install_context.h"
#include "executors/executor.h"
#include "executors/tasks/product/bundle_index.h"
#include "util/error.h"
#include "util/uuid.h"

namespace installer_commons::executors::tasks::product {

using DeployOrder = std::vector<const BundleDeployer*>;

// "circular bundle dependency involving <id>": the error of a catalogue whose modules cannot
// be ordered (a dependency cycle, or a module that needs one of its own descendants).
util::Error circular_dependency_error(const util::Uuid& id);

// The modules that earlier runs installed joined with the configuration's selection, each
// once, in ascending id order (the order carries no meaning).
std::vector<util::Uuid> installed_and_selected_ids(const context::InstallContext& context);

// Places the module `id` after its ancestors and its dependencies, each once: ids already
// placed and ids the index lacks are passed over. A module met again while it is still being
// placed (it needs one of its own descendants, whose parent chain leads back to it) cannot be
// ordered: the walk stops with circular_dependency_error of that module. The walk keeps its
// path off the call stack.
util::Status visit_bundle(const BundleIndex& index, std::unordered_set<util::Uuid>& placed, DeployOrder& order,
                          const util::Uuid& id);

// The first module, walking the whole index in order, that cannot be ordered (as visit_bundle
// finds it); none for a catalogue whose every module can be deployed.
std::optional<util::Uuid> unorderable_module(const BundleIndex& index);

// Every system module in index order, then, when `ids` is not empty, every module whose id is
// in `ids` in index order, each placed by visit_bundle. The references point into the
// catalogue the index was built from. Fails only as visit_bundle does.
util::Result<DeployOrder> bundle_deploy_order(const BundleIndex& index, const std::vector<util::Uuid>& ids);

// Expected install seconds of one module. N charts of its own, D of them already deployed (a
// release in the chart's namespace, or the module's when the chart names none, whose chart is
// "<name>-<version>"), K operators. Without a forecast 180(N-D) + 5D + 90K + 60; with a
// forecast F: F when N is 0, else (N-D)F/N + 5D.
std::uint64_t estimate_bundle_seconds(const BundleDeployer& module, const std::optional<context::DeployedCharts>& deployed);
std::uint64_t estimate_bundle_seconds(const BundleDeployer& module, const context::InstallContext& context);

// A download URL template with "{version}", "{os}" (linux) and "{architecture}" (amd64) filled.
std::string tool_download_url(std::string_view url_template, std::string_view version);

// kubectl 1.32.0 or later, a single binary from the Kubernetes release server.
ToolRequirement kubectl_tool();

}  // namespace installer_commons::executors::tasks::product
