/*
 * Runs one command on a cluster node over SSH, as the user and with the key file that the node's
 * record names. run_on_node takes the key from the caller's NodeKeys, then connects and runs; the
 * first step that fails ends the call with its error. One NodeKeys passed to several calls saves
 * decoding a shared key file again.
 */
#include "executors/tasks/kubernetes_provisioning/node_login.h"

#include <variant>

#include "installer/utils/ssh/private_key.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

namespace ssh = installer::utils::ssh;

std::expected<ssh::PrivateKeyPtr, ssh::SshError> NodeKeys::key_for(const context::NodeCredentials& node) {
    const auto& settings = manager_.ssh_config();
    if (!settings) return std::unexpected(ssh::SshError::connect("SshManager has no SSH identity configured"));
    const auto* path = std::get_if<context::PrivateKeyPath>(&node.authentication);
    if (path == nullptr)
        return std::unexpected(ssh::SshError::connect("password authentication is not supported for " + node.hostname));
    // Paths are compared as written: another spelling of the settings' key file does not match
    // here and is loaded as a key of its own.
    if (path->path == settings->private_key.path) return manager_.load_identity();
    const std::string name = path->path.string();
    if (auto found = keys_.find(name); found != keys_.end()) return found->second;
    auto key = ssh::load_private_key(ssh::KeyPath{name}, settings->private_key_password);
    if (!key) return std::unexpected(key.error());
    // Only a decoded key is kept, so a failed load is tried again for the next node naming that
    // file.
    keys_.emplace(name, *key);
    return *key;
}

std::expected<ssh::CommandOutput, ssh::SshError> run_on_node(const ssh::SshManager& manager, NodeKeys& keys,
                                                             const context::NodeCredentials& node,
                                                             const std::string& command, ssh::CallLimits* limits) {
    auto key = keys.key_for(node);
    if (!key) return std::unexpected(key.error());
    auto connection = manager.connect_and_authenticate(node.ssh_user, node.hostname, node.ssh_port, **key, limits);
    if (!connection) return std::unexpected(connection.error());
    return connection->run(command, limits);
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
