#pragma once
// The installation context: the one record that every executor reads and extends during an
// installation (configuration, run state, SSH manager, completed-step fingerprints, progress
// and telemetry channels, provider registries, the deployed-chart forecast).
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "config/config.h"
#include "context/progress.h"
#include "context/state.h"
#include "installer/utils/ssh/client.h"
#include "telemetry/recorder.h"

// The product step's provider interfaces, which take the context: the context holds them by
// declaration only, through shared handles whose deleter is bound where the product step
// makes each provider, so that nothing here needs the product step's headers.
namespace installer_commons::executors::tasks::product::secret_provider {
class SecretProvider;
}
namespace installer_commons::executors::tasks::product::value_provider {
class ValueProvider;
}

namespace installer_commons::context {

using SecretProviderRegistry =
    std::map<std::string, std::shared_ptr<const executors::tasks::product::secret_provider::SecretProvider>>;
using ValueProviderRegistry =
    std::map<std::string, std::shared_ptr<const executors::tasks::product::value_provider::ValueProvider>>;

// One deployed Helm release as the release listing reports it.
struct HelmListEntry {
    std::string name;
    std::string namespace_;
    std::string chart;  // chart name, "-", version
    bool operator==(const HelmListEntry&) const = default;
};

struct HelmListEntryHash {
    std::size_t operator()(const HelmListEntry& e) const noexcept;
};

using DeployedCharts = std::unordered_set<HelmListEntry, HelmListEntryHash>;

struct InstallContext {
    std::unique_ptr<installer::utils::ssh::SshManager> ssh_manager;
    config::Config config;
    // Absolute path of the state directory as text; empty for a context without one.
    std::string state_dir;
    State state;
    StepHashes completed_steps_hashes;
    telemetry::TelemetryRecorder telemetry;
    std::shared_ptr<ProgressReporter> progress_reporter;
    // The providers of the run's catalogue by id, filled by the product step.
    SecretProviderRegistry secret_providers;
    ValueProviderRegistry value_providers;
    // Releases already on the cluster; absent when nothing is known (written by the forecast).
    std::optional<DeployedCharts> deployed_charts;
};

// A new context over a copy of the configuration: an SSH manager from its SSH settings, the
// state directory expanded and made absolute (empty stays empty), an empty run state, no
// completed steps, a no-op reporter and a recorder of its own.
InstallContext new_install_context(config::Config config, const std::filesystem::path& state_path);

// A new SSH manager for the SSH settings of a configuration (none without settings).
std::unique_ptr<installer::utils::ssh::SshManager> new_ssh_manager(const config::Config& config);

}  // namespace installer_commons::context
