#pragma once
// The persisted run state: what the steps of earlier runs produced (machines, node access, the
// cluster record, installed modules) and the root record of meta.yaml around it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/kubernetes_cluster.h"
#include "config/vm_config.h"
#include "executors/tasks/product/resources.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/uuid.h"

namespace installer_commons::context {

enum class RunStatus { in_progress, completed, failed };
std::string_view run_status_text(RunStatus status);

enum class VMRole { Master, Worker };
std::string_view vm_role_text(VMRole role);

struct ProvisionedVM {
    std::string name;
    std::string ip_address;
    VMRole role = VMRole::Master;
    bool operator==(const ProvisionedVM&) const = default;
};

// How one node's SSH login is authenticated. Only the key path has a written form.
struct PrivateKeyPath {
    std::filesystem::path path;
    bool operator==(const PrivateKeyPath&) const = default;
};
struct Password {
    util::SecretString password;
    bool operator==(const Password&) const = default;
};
using NodeAuthentication = std::variant<PrivateKeyPath, Password>;

struct NodeCredentials {
    std::string hostname;
    std::uint16_t ssh_port = 22;
    std::string ssh_user;
    NodeAuthentication authentication;
    bool operator==(const NodeCredentials&) const = default;
};

struct ClusterCredentials {
    std::vector<NodeCredentials> control_plane_nodes;
    std::vector<NodeCredentials> worker_nodes;
    bool operator==(const ClusterCredentials&) const = default;
};

struct CheckResult {
    std::string id;
    std::string name;
    bool passed = false;
    bool critical = false;
    std::string message;
    bool operator==(const CheckResult&) const = default;
};

struct PreflightResults {
    bool all_critical_passed = false;
    bool all_passed = false;
    std::vector<CheckResult> checks;
    std::uint64_t passed_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t critical_failures = 0;
    std::uint64_t warnings = 0;
    bool operator==(const PreflightResults&) const = default;
};

struct State {
    std::optional<std::vector<ProvisionedVM>> vms;
    std::optional<ClusterCredentials> credentials;
    std::optional<PreflightResults> preflight;
    std::optional<config::KubernetesCluster> kubernetes_cluster;
    std::optional<std::string> kube_api_address;
    std::optional<bool> rke2_cloud_init_enabled;
    // The secret that every RKE2 node of this installation joins the cluster with; made once
    // by the cluster installation and kept so that a rerun joins the same cluster.
    std::optional<util::SecretString> rke2_token;
    std::optional<config::VMConfig> vm_config;
    std::optional<bool> merge_with_existing_kubeconfig;
    std::set<util::Uuid> installed_modules;
    std::map<util::Uuid, executors::tasks::product::Resources> installed_module_resources;
    bool operator==(const State&) const = default;
};

// Step id ("vm", "k8s", ...) to the input fingerprint of its last successful execution.
using StepHashes = std::map<std::string, std::string>;

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The root of meta.yaml. `config` is not part of the file: the store's load fills it from
// config.yaml.
struct Meta {
    RunStatus status = RunStatus::in_progress;
    Instant modified_at{};
    State data;
    StepHashes completed_steps_hashes;
    std::optional<config::Config> config;
};

// The text of meta.yaml (status, modified_at, data, completed_steps_hashes when not empty).
util::Result<std::string> meta_to_yaml(const Meta& meta);
// Reads meta.yaml; the configuration member stays empty.
util::Result<Meta> read_meta(std::string_view text);

}  // namespace installer_commons::context
