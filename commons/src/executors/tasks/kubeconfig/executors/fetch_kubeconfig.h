#pragma once
// Fetches RKE2's kubeconfig from the first control-plane node over SSH, points it at the
// node instead of the loopback address, names its context and stores it: merged into the
// operator's kubeconfig (reusing a context with the same connection and credentials), or in a
// private temporary file that lives as long as the returned record.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/kubernetes_cluster.h"
#include "context/install_context.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/kubeconfig/models/kubeconfig_document.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::kubeconfig::executors {

inline constexpr std::string_view rke2_kubeconfig_path = "/etc/rancher/rke2/rke2.yaml";

class FetchKubeconfigError {
public:
    enum class Kind { Cluster, IoError, Yaml, Kubeconfig, MissingCurrentContext };

    // Shows the cluster-model error's own text, with its cause below.
    static FetchKubeconfigError cluster(const models::ClusterError& error) { return {Kind::Cluster, error.to_error()}; }
    static FetchKubeconfigError io(util::Error cause) { return {Kind::IoError, std::move(cause)}; }
    static FetchKubeconfigError yaml(util::Error cause) { return {Kind::Yaml, std::move(cause)}; }
    static FetchKubeconfigError kubeconfig(util::Error cause) { return {Kind::Kubeconfig, std::move(cause)}; }
    static FetchKubeconfigError missing_current_context() { return {Kind::MissingCurrentContext, std::nullopt}; }

    Kind kind() const { return kind_; }
    // "I/O error", "Kubeconfig YAML parse/serialize error", "Kubeconfig error", "No current
    // context found in fetched kubeconfig", or the cluster error's own text.
    std::string display() const;
    // The generic error: the display text with the cause chain below it.
    util::Error to_error() const;

private:
    FetchKubeconfigError(Kind kind, std::optional<util::Error> detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::optional<util::Error> detail_;  // the cause, or for Cluster the error itself
};

// The overall bound of the remote read (connection, authentication and command), so that a
// node that hangs cannot hold the step.
inline constexpr std::chrono::seconds default_fetch_time_limit{120};

struct FetchOptions {
    std::chrono::milliseconds time_limit = default_fetch_time_limit;
    // How long a lock that another program holds on the operator's kubeconfig is waited for.
    std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
};

std::expected<config::KubernetesCluster, FetchKubeconfigError> fetch_kubeconfig(
    context::InstallContext& context, const context::NodeCredentials& node, bool merge,
    const std::optional<std::string>& context_name_override, const FetchOptions& options = {});

// A server naming 127.0.0.1:6443 or localhost:6443 becomes "https://" + address + ":6443"
// (an IPv6 address in brackets); other servers stay.
void rewrite_local_server(std::vector<models::NamedCluster>& clusters, std::string_view address);

// The override when given, else the fetched current context.
std::string choose_context_name(std::string_view fetched_current_context,
                                const std::optional<std::string>& override_name);

// A new file ".tmp" + 6 random characters in the temporary directory, created exclusively and
// owner-only, holding the text. Released, the handle deletes the file.
util::Result<std::shared_ptr<const config::KubeconfigTempFile>> save_temp_kubeconfig(std::string_view text);

// The record of a context of a kubeconfig file: name, the server of its cluster and the file
// with that context. A missing context, cluster or server is an invalid kubeconfig.
std::expected<config::KubernetesCluster, FetchKubeconfigError> cluster_record_from_kubeconfig(
    const models::Kubeconfig& document, std::string_view context_name, const std::filesystem::path& path);

}  // namespace installer_commons::executors::tasks::kubeconfig::executors
