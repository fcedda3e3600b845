#pragma once
// One installable module of the catalogue: its identity, namespace, charts, operators,
// resource needs, install-time forecast, dependencies and nested child modules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "executors/tasks/product/chart.h"
#include "executors/tasks/product/operator.h"
#include "executors/tasks/product/resources.h"
#include "util/error.h"
#include "util/uuid.h"

namespace installer_commons::context {
struct InstallContext;
struct State;
}

namespace installer_commons::executors::tasks::product {

struct BundleDeployer {
    util::Uuid id;
    std::string name;
    std::string version;
    std::string namespace_;
    std::string description;
    // A system module is part of the platform itself and is always deployed, first.
    bool system = false;
    std::vector<Chart> charts;
    std::vector<Operator> operators;
    // Three empty texts when the catalogue gives no resources.
    Resources resources;
    // Expected install time of the whole module in seconds.
    std::optional<std::uint64_t> forecast;
    std::vector<util::Uuid> dependencies;
    std::vector<BundleDeployer> children;
    // Not part of the catalogue text (null after every read): the values a run hands to every
    // chart of the module before the chart's own values and the providers' are merged in.
    nlohmann::json base_values = nullptr;
    bool operator==(const BundleDeployer&) const = default;
};

// A module id from any scalar's text: hyphenated, 32 digits, braced or behind "urn:uuid:".
// Fails with "UUID parsing failed: <reason>", or "invalid type: ..., expected a formatted
// UUID string" for a sequence or mapping.
util::Result<util::Uuid> read_uuid(const doc::Cursor& c);
// A list of module ids; an empty value is an empty list.
util::Result<std::vector<util::Uuid>> read_uuid_list(const doc::Cursor& c);

util::Result<BundleDeployer> read_bundle_deployer(const doc::Cursor& c);

// Records the module as installed in the run state, with its resource needs (none when the
// catalogue gives none).
void record_installed(const BundleDeployer& module, context::State& state);

// Deploys one module (its base_values filled by the run) on the cluster of the run state:
// registry login, chart repositories, chart-version checks, namespace labels, operators,
// chart secrets and the chart releases, in that order. The module is recorded as installed
// before any command runs; the first failure ends the call and nothing done is undone.
util::Status deploy_bundle(const BundleDeployer& module, context::InstallContext& context);

}  // namespace installer_commons::executors::tasks::product
