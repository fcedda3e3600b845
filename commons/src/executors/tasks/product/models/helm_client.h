#pragma once
// The installer's client of the helm program: the client for a cluster record (helm found on
// PATH, the kubeconfig and context it is run with), its error, and the listing of the releases
// deployed on the cluster.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/kubernetes_cluster.h"
#include "context/install_context.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::models {

// A failure of a helm operation; its display is its text alone.
class HelmError {
public:
    enum class Kind { CommandFailed, NotFound, Parse, Other };

    HelmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    util::Error to_error() const { return util::Error(text_); }
    bool operator==(const HelmError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

template <typename T>
using HelmResult = std::expected<T, HelmError>;

// Where a JSON reader stopped: 1-based line, column of the character read last on that line
// (0 before the first).
struct JsonPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// A Parse error: the reason, then " at line " + line + " column " + column when known.
HelmError helm_parse_error(std::string_view reason, std::optional<JsonPosition> position);

// The path of an executable: a name with a slash is taken as it is (relative to the current
// directory), otherwise the first regular, executable file among the PATH entries ("~" at the
// start of an entry is the home directory).
std::optional<std::filesystem::path> find_executable(std::string_view name);

struct HelmClient {
    std::string helm_path;
    std::string kubeconfig_path;
    std::string context;
    // Keeps a generated kubeconfig file alive as long as the client.
    kubeconfig::models::KubeconfigHandle kubeconfig;
};

// Errors: Other with the kubeconfig's error text; NotFound "Helm binary not found in PATH"
// (a kubeconfig file written for the cluster is removed again).
HelmResult<HelmClient> create_helm_client(const config::KubernetesCluster& cluster);

// How long the release listing may take before helm is killed.
inline constexpr std::chrono::milliseconds helm_list_time_limit{std::chrono::seconds(60)};

// `helm list --all-namespaces --deployed --max 1000 --output json` with KUBECONFIG and the
// client's context. Errors: CommandFailed "Failed to list deployed Helm charts: " + helm's
// standard error (or "Failed to execute helm command: " + the system error), or "Failed to
// list deployed Helm charts after N seconds" when the limit passed; Parse for output that is
// not a JSON array of releases.
HelmResult<context::DeployedCharts> list_deployed_charts(const HelmClient& client,
                                                         std::chrono::milliseconds time_limit = helm_list_time_limit);

// Reads helm's JSON listing strictly: white space, one array of objects each with the text
// keys `name`, `namespace` and `chart` exactly once (other keys ignored), white space.
HelmResult<std::vector<context::HelmListEntry>> read_helm_list(std::string_view text);

}  // namespace installer_commons::executors::tasks::product::models
