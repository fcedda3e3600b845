#pragma once
// The SSH login of one cluster node: the node's own user and port, and the key file its record
// names. Node validation, the cluster playbook and the kubeconfig fetch all reach a node so.
#include <expected>
#include <map>
#include <string>

#include "context/state.h"
#include "installer/utils/ssh/client.h"
#include "installer/utils/ssh/ssh_error.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

// The private keys named by the nodes, each decoded once, with the settings' passphrase. The
// settings' own key is the manager's identity, decoded once for all steps. The manager must
// outlive the object.
class NodeKeys {
public:
    explicit NodeKeys(const installer::utils::ssh::SshManager& manager) : manager_(manager) {}

    std::expected<installer::utils::ssh::PrivateKeyPtr, installer::utils::ssh::SshError> key_for(
        const context::NodeCredentials& node);

private:
    const installer::utils::ssh::SshManager& manager_;
    std::map<std::string, installer::utils::ssh::PrivateKeyPtr> keys_;
};

// Logs in to the node as its own user with its own key and runs `command`; the output whatever
// the exit status.
std::expected<installer::utils::ssh::CommandOutput, installer::utils::ssh::SshError> run_on_node(
    const installer::utils::ssh::SshManager& manager, NodeKeys& keys, const context::NodeCredentials& node,
    const std::string& command, installer::utils::ssh::CallLimits* limits = nullptr);

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
