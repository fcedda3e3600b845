/*
 * Builds the lists of control-plane and worker nodes with the address, port, user and key path for
 * reaching each one over SSH. The nodes come from the provisioned machines in the run state or,
 * without those, from the configured node lists. Both ways end in the same check for machines
 * listed twice, and the result is stored in the run state only after all checks have passed.
 * Validation looks at the configuration alone and changes nothing.
 */
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"

#include <map>
#include <string>
#include <utility>
#include <variant>

#include "config/validation/ssh_settings.h"
#include "executors/input_encoding.h"
#include "executors/tasks/kubernetes_provisioning/inventory.h"
#include "util/log.h"
#include "util/net.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

QV_LOG_TARGET("installer_commons::executors::tasks::kubernetes_provisioning::create_cluster_settings")

namespace {

using context::ClusterCredentials;
using context::NodeCredentials;
using context::PrivateKeyPath;

// Used for every provisioned machine, and for a configured node that gives no port of its own.
constexpr std::uint16_t default_ssh_port = 22;

util::Result<ClusterCredentials> from_provisioned_vms(const std::vector<context::ProvisionedVM>& vms,
                                                      const config::SshConfig& ssh) {
    ClusterCredentials credentials;
    for (const auto& vm : vms) {
        NodeCredentials node{vm.ip_address, default_ssh_port, ssh.user, PrivateKeyPath{ssh.private_key.path}};
        const bool master = vm.role == context::VMRole::Master;
        // The check comes before the address is logged and before the node is moved into its list.
        // The number is the size of the node's own list plus one, so it counts per role: for a
        // master followed by two workers, the last one is checked as worker node 2.
        QV_TRY_VOID(check_node_access(master ? "control-plane" : "worker",
                                      (master ? credentials.control_plane_nodes : credentials.worker_nodes).size() + 1,
                                      node));
        if (master) {
            QV_INFO("  - Master: {} ({})", vm.name, vm.ip_address);
            credentials.control_plane_nodes.push_back(std::move(node));
        } else {
            QV_INFO("  - Worker: {} ({})", vm.name, vm.ip_address);
            credentials.worker_nodes.push_back(std::move(node));
        }
    }
    // An empty machine list ends here as well; having no workers is accepted.
    if (credentials.control_plane_nodes.empty()) return util::fail("No master nodes were provisioned");
    QV_INFO("✓ Cluster credentials prepared from provisioned VMs");
    return credentials;
}

// Port, user and key path are each settled separately: a node's own value wins, and a missing one
// falls back to the default port or the shared SSH settings. Nothing is checked here; the caller
// checks both finished lists.
std::vector<NodeCredentials> from_configured_nodes(const std::vector<config::KubernetesProvisioningNodeConfig>& nodes,
                                                   const config::SshConfig& ssh) {
    std::vector<NodeCredentials> out;
    out.reserve(nodes.size());
    for (const auto& node : nodes) {
        out.push_back(NodeCredentials{
            node.hostname,
            node.ssh_port.value_or(default_ssh_port),
            node.ssh_user.value_or(ssh.user),
            PrivateKeyPath{node.authentication ? std::filesystem::path(*node.authentication) : ssh.private_key.path},
        });
    }
    return out;
}

// A machine listed twice would join the cluster twice: the later entry is refused, naming both.
util::Status check_listed_once(const ClusterCredentials& credentials) {
    // Only the address counts, not port or user, so one host given with two different ports is
    // still refused. The map spans both lists, which also catches a machine that is control plane
    // and worker at once.
    std::map<std::string, std::string> first;  // normal form -> "control-plane node 1"
    const std::pair<const std::vector<NodeCredentials>*, std::string_view> lists[] = {
        {&credentials.control_plane_nodes, "control-plane"}, {&credentials.worker_nodes, "worker"}};
    for (const auto& [nodes, role] : lists) {
        for (std::size_t i = 0; i < nodes->size(); ++i) {
            const std::string& host = (*nodes)[i].hostname;
            std::string place = std::string(role) + " node " + std::to_string(i + 1);
            // emplace leaves an existing entry untouched, so on a clash `at` still holds the
            // earlier place. With control plane [a] and workers [b, a], the error names
            // control-plane node 1 and worker node 2.
            auto [at, inserted] = first.emplace(util::net::address_normal_form(host), place);
            if (!inserted) return util::fail("Machine " + host + " is listed twice: as " + at->second + " and as " + place);
        }
    }
    return {};
}

}  // namespace

util::Status gather_cluster_credentials(context::InstallContext& context) {
    QV_INFO("Gathering cluster credentials from operator...");
    const auto& ssh = context.config.settings.ssh;
    if (!ssh) return util::fail("No SSH settings found");

    ClusterCredentials credentials;
    // Provisioned machines take precedence: when the run state holds them, the configured node
    // lists are not read.
    if (context.state.vms) {
        credentials = QV_TRY(from_provisioned_vms(*context.state.vms, *ssh));
    } else {
        const auto& infrastructure = context.config.infrastructure;
        // The pointer is null both without an infrastructure section and with one of another type,
        // so a single test covers the two cases.
        const auto* installation =
            infrastructure ? std::get_if<config::Infrastructure::K8sInstallation>(&infrastructure->variant) : nullptr;
        if (!installation)
            return util::fail("Cluster credentials from config require infrastructure.type == k8s_installation");
        const auto& cluster = installation->kuberenetes_cluster;
        credentials.control_plane_nodes = from_configured_nodes(cluster.control_plane_nodes, *ssh);
        credentials.worker_nodes = from_configured_nodes(cluster.worker_nodes, *ssh);
        QV_TRY_VOID(check_node_access(credentials));
    }
    QV_TRY_VOID(check_listed_once(credentials));
    // Assigned last, so that no earlier return can leave partly built credentials in the run
    // state.
    context.state.credentials = std::move(credentials);
    return {};
}

util::Status CreateClusterSettingsExecutor::execute(context::InstallContext& context) {
    return gather_cluster_credentials(context);
}

std::optional<ValidationErrors> CreateClusterSettingsExecutor::validate(const context::InstallContext& context) const {
    const auto& ssh = context.config.settings.ssh;
    // Settings that are present are checked whether or not there is an infrastructure section.
    // Absent settings are an error only beside such a section; with neither, there is nothing to
    // report.
    if (ssh) {
        auto field_errors = config::validation::validate_ssh_config(*ssh);
        if (field_errors.is_empty()) return std::nullopt;
        return config::validation::ssh_config_errors(field_errors, ssh->private_key.path);
    }
    if (context.config.infrastructure) {
        QV_ERROR("No SSH settings found");
        return ValidationErrors{config::ConfigValidationError::MissedSshConfig{}};
    }
    return std::nullopt;
}

std::string CreateClusterSettingsExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure_and_ssh(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
