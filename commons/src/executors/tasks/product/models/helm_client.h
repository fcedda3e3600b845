#pragma once
// The installer's client of the helm program: the client for a cluster record (helm found on
// PATH, the kubeconfig and context it is run with), its error, the command runner, registry
// login, chart repositories and chart checks, the listing of the releases deployed on the
// cluster, and bringing one chart release to its wanted state (install, upgrade or leave).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/kubernetes_cluster.h"
#include "context/install_context.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/product/chart.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/url.h"

namespace installer_commons::executors::tasks::product::models {

// A failure of a helm operation; its display is its text alone.
class HelmError {
public:
    // Refused: a catalogue text that helm would read as an option never reaches it.
    enum class Kind { CommandFailed, NotFound, Parse, Other, Refused };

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

// ---------------------------------------------------------------------------------------------
// Running helm

// helm with KUBECONFIG set to the client's kubeconfig, "--kube-context" and the context first,
// then `args`; standard output and standard error captured; no time limit. The answer is the
// standard output (invalid UTF-8 replaced). Errors: CommandFailed "Failed to execute helm
// command: " + the system error when helm cannot run, else helm's standard error alone.
HelmResult<std::string> run_helm(const HelmClient& client, const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------------
// Registry login, repositories and chart checks

inline constexpr std::chrono::milliseconds registry_login_time_limit{std::chrono::seconds(60)};

// `registry login HOST --username USER --password-stdin`, the password written to helm's
// standard input (never an argument, never logged). Errors: CommandFailed "Failed to login to
// OCI registry 'HOST': " + helm's standard error (or the execution error), or "Failed to login
// to OCI registry 'HOST' after N seconds" when the limit passed (helm is killed).
HelmResult<void> registry_login(const HelmClient& client, std::string_view host, std::string_view username,
                                const util::SecretString& password,
                                std::chrono::milliseconds time_limit = registry_login_time_limit);

// One entry of helm's repository list.
struct HelmRepo {
    std::string name;
    std::string url;
    bool operator==(const HelmRepo&) const = default;
};

// White space, one array of objects each with the text keys `name` and `url` exactly once
// (other keys ignored), white space. Errors: Parse.
HelmResult<std::vector<HelmRepo>> read_helm_repos(std::string_view text);

// `repo list --output json`. Errors: CommandFailed "Failed to list Helm repositories: " +
// the run error; Parse for output that is not a list of repositories.
HelmResult<std::vector<HelmRepo>> list_repositories(const HelmClient& client);

// `repo add NAME URL`, then `repo update`. Errors: CommandFailed "Failed to add Helm
// repository 'NAME' from 'URL': " or "Failed to update Helm repositories: " + the run error;
// Other for a name that helm would read as an option.
HelmResult<void> add_repository(const HelmClient& client, std::string_view name, const util::Url& url);

// `show chart REPOSITORY/CHART [--version VERSION]`; success means the chart version exists.
// Errors: CommandFailed "Failed to check if chart 'REPOSITORY/CHART' exists in repository
// 'REPOSITORY': " + the run error; Other for a catalogue text that helm would read as an option.
HelmResult<void> chart_exists(const HelmClient& client, std::string_view repository, std::string_view chart,
                              const std::optional<std::string>& version);

// ---------------------------------------------------------------------------------------------
// Chart releases

// The name of a chart repository registered for a URL: its host with "." and ":" replaced by
// "-", lower case. Fails with "Invalid repository URL: missing host in " + URL for a URL
// without a host.
util::Result<std::string> repository_name_for_url(const util::Url& url);

struct HelmReleaseRequest {
    ChartLocation location;
    std::string name;
    std::string namespace_;
    std::string timeout;
    std::vector<std::string> values_files;
    std::optional<std::string> version;
    // The local name of the repository that serves a Repository location; derived from the
    // URL's host when unset.
    std::optional<std::string> repository;
    nlohmann::json values;
    bool create_namespace = true;
    bool wait = true;
};

// What `get metadata --output json` tells of a release.
struct ReleaseMetadata {
    std::string name;
    std::string chart;
    std::string version;
    std::string app_version;
    std::string namespace_;
    std::uint32_t revision = 0;
    std::string status;
    bool operator==(const ReleaseMetadata&) const = default;
};

// White space, one object with the keys `name`, `chart`, `version`, `appVersion`,
// `namespace`, `status` (texts) and `revision` (an unsigned 32-bit integer), each exactly once
// (other keys ignored), white space. Errors: Parse.
HelmResult<ReleaseMetadata> read_release_metadata(std::string_view text);

inline constexpr std::string_view default_release_timeout = "300s";

// The release of a chart: its name, version and values (null without), its namespace
// ("default" without one), its timeout ("300s" when absent or empty).
HelmReleaseRequest helm_release_from_chart(const Chart& chart);

// The chart argument: the URL of a Uri location, the path of a Local one, or repository name
// + "/" + release name. Errors: Other "Invalid repository URL: missing host in " + URL.
HelmResult<std::string> chart_reference(const HelmReleaseRequest& request);

// COMMAND NAME CHART --namespace NS [--create-namespace] [--version V] [--values F]...
// [--wait --timeout T]. Errors: those of chart_reference; Other for a catalogue text (release
// name, chart reference, namespace, version) that helm would read as an option.
HelmResult<std::vector<std::string>> install_arguments(const HelmReleaseRequest& request, std::string_view command,
                                                       std::string_view release_name);

// Removes a stale Chart.lock from the chart folder, then `dependency build PATH`. Errors:
// CommandFailed "Failed to remove Chart.lock at 'P': " + the system error, or "Failed to build
// dependencies for chart at 'PATH': " + the run error.
HelmResult<void> build_chart_dependencies(const HelmClient& client, const std::string& chart_path);

// Equality of JSON values that tells number kinds apart: unsigned (or non-negative) integers,
// negative integers and floating-point numbers are never equal to one another (1 differs from
// 1.0); object key order does not matter, array order does.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Brings the release to the request: the values go to a private temporary file (removed on
// every path); the release's values and metadata are queried together; a release deployed at
// the same version with equal values is left alone, an existing one is upgraded
// (`upgrade ... --install --reset-values`), an absent one (or one whose state cannot be read)
// installed. Local charts have their dependencies built first. Answers whether the release
// existed before.
HelmResult<bool> deploy_chart(const HelmClient& client, HelmReleaseRequest request);

// A text from the catalogue that would reach helm or kubectl as a command-line argument: one
// starting with "-" is refused (it would be read as an option), with Other
// "Refusing " + what + " '" + value + "': a value starting with '-' would be read as an option".
HelmResult<void> refuse_option_like(std::string_view what, std::string_view value);

}  // namespace installer_commons::executors::tasks::product::models
