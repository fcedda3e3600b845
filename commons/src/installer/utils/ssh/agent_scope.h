#pragma once
// The in-process SSH agent around one ansible-playbook run of the Kubernetes-provisioning step.
//
//   auto agent = AgentScope::start(ssh_manager);        // key read afresh, agent kept in the slot
//   if (!agent) return util::fail(agent.error());      // "Failed to start ssh-agent for Ansible: …"
//   auto access = ansible_agent_access(agent->socket_path());
//   // access->ssh_common_args goes into the inventory's ansible_ssh_common_args,
//   // access->auth_sock into ansible-playbook's environment.
//   …
//   // Leaving the scope, whichever way (success, error, exception, time limit), empties the
//   // manager's agent slot: the agent stops and its socket and folder are removed.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/utils/ssh/ansible_agent.h"
#include "installer/utils/ssh/client.h"
#include "installer/utils/ssh/ssh_error.h"
#include "util/error.h"

namespace installer_commons::installer::utils::ssh {

inline constexpr std::string_view kAgentStartFailure = "Failed to start ssh-agent for Ansible: ";

// Starts an agent on the manager's key and keeps it in the manager's agent slot:
//  - no SSH settings: Connect "SshManager has no SSH identity configured";
//  - the key file named by the settings is read afresh (a leading tilde expanded) and decrypted
//    with the configured passphrase: the key kinds of SshError when that fails;
//  - the socket "agent.sock" in a fresh owner-only folder "kelt-ssh-agent-XXXXXX" under
//    `temp_root`: Agent "temp dir: …" or "bind: …" when that fails;
//  - an agent left in the slot is stopped and replaced by the new one, and the socket path is
//    read back from the slot (Agent "ssh-agent unexpectedly absent after start" if it is gone).
// A failed start leaves no agent of its own running and the slot as it was.
std::expected<std::filesystem::path, SshError> start_manager_agent(
    const SshManager& manager, const std::filesystem::path& temp_root = agent_temp_root());

// Empties the manager's agent slot, which stops the agent there and removes its socket and
// folder. True when an agent was running.
bool stop_manager_agent(const SshManager& manager);

// Owns the agent of one playbook run: started into the manager's slot, stopped when the scope
// ends. The manager must outlive the scope. Movable, not copyable.
class AgentScope {
public:
    // start_manager_agent(), its failure written as "Failed to start ssh-agent for Ansible: "
    // followed by the SSH error's display text.
    static util::Result<AgentScope> start(const SshManager& manager,
                                          const std::filesystem::path& temp_root = agent_temp_root());
    // The same, the agent offering besides the settings' key the further key files named by
    // single nodes (decoded with the settings' passphrase); a key already offered is skipped.
    static util::Result<AgentScope> start(const SshManager& manager,
                                          const std::vector<std::filesystem::path>& further_keys,
                                          const std::filesystem::path& temp_root = agent_temp_root());

    AgentScope(AgentScope&& other) noexcept;
    AgentScope& operator=(AgentScope&& other) noexcept;
    AgentScope(const AgentScope&) = delete;
    AgentScope& operator=(const AgentScope&) = delete;
    ~AgentScope();

    // The agent's socket; empty once released.
    const std::filesystem::path& socket_path() const { return socket_path_; }
    // The OpenSSH public-key line ("ssh-ed25519 AAAA…") of a key file the agent was started
    // with (the settings' key or a further one), for a client that must offer that key only.
    std::optional<std::string> public_key_line(const std::filesystem::path& key_file) const;
    bool active() const { return manager_ != nullptr; }

    // Stops the agent now (the destructor does the same). An agent that has meanwhile been
    // replaced in the slot by a newer start is left alone. Connections still open are closed;
    // this never waits for a client.
    void release() noexcept;

    using PublicKeyLines = std::vector<std::pair<std::filesystem::path, std::string>>;

private:
    AgentScope(const SshManager& manager, const RunningAgent* agent, std::filesystem::path socket_path,
               PublicKeyLines public_lines)
        : manager_(&manager), agent_(agent), socket_path_(std::move(socket_path)), public_lines_(std::move(public_lines)) {}

    const SshManager* manager_ = nullptr;
    const RunningAgent* agent_ = nullptr;  // identifies this scope's agent in the slot
    std::filesystem::path socket_path_;
    PublicKeyLines public_lines_;  // key file, public-key line
};

// What ansible-playbook is given to reach the agent.
struct AnsibleAgentAccess {
    struct EnvironmentEntry {
        std::string name;
        std::string value;
        bool operator==(const EnvironmentEntry&) const = default;
    };

    // SSH client options for the inventory's ansible_ssh_common_args (inside its single
    // quotes, beside the host-key options): -o IdentityAgent="<socket>".
    std::string ssh_common_args;
    // SSH_AUTH_SOCK=<socket>, added to the installer's own environment.
    EnvironmentEntry auth_sock;
};

// Fails for a socket path that could not be written into the inventory unchanged: anything but
// ASCII letters, digits and / . _ - + , @ : would be read by Ansible's quoting, the ssh option
// parser or ssh's %-token and ${} expansion.
util::Result<AnsibleAgentAccess> ansible_agent_access(const std::filesystem::path& socket_path);

// ansible-playbook's environment entries that put its SSH connection masters' control sockets in
// `folder` (which the caller owns and ends, see util/ssh_mux): ANSIBLE_SSH_CONTROL_PATH_DIR and
// an empty ANSIBLE_SSH_CONTROL_PATH, so that no control path of the operator's environment
// applies to a host whose options give none (each host of the step's inventory has its own,
// ansible_control_path_arg()). The same character rule as for
// the socket path (Ansible expands $ and ~ in the folder, ssh % tokens), and a path that leaves
// room for ssh's socket name (util::ssh_mux::max_control_path).
util::Result<std::vector<std::pair<std::string, std::string>>> ansible_control_path_env(
    const std::filesystem::path& folder);

// The SSH client option for one host's ansible_ssh_common_args that puts its connection master's
// control socket in `folder` (as ansible_control_path_env() checked it), under a name of 10
// hexadecimal digits of a hash of host, port and user, as Ansible names its own. A control path
// in the host's options keeps Ansible from creating the folder: a playbook that outlives its
// installer and watchdog, once a start-up sweep has removed the folder, makes no new one (its
// ssh finds no folder for a master and the host counts as unreachable).
std::string ansible_control_path_arg(const std::filesystem::path& folder, std::string_view host, std::uint16_t port,
                                     std::string_view user);

// SSH client options for one host's ansible_ssh_common_args that make Ansible's SSH offer only
// the agent's key whose public key is in `public_key_file` (so that a machine with a login limit
// never sees the keys of the other machines). The same character rule as for the socket path.
util::Result<std::string> ansible_identity_args(const std::filesystem::path& public_key_file);

// SSH client options for the inventory's ansible_ssh_common_args that make Ansible's SSH check
// host keys against the installer's own record, strictly: a host missing from it or showing
// another key is refused. The same character rule as for the socket path.
util::Result<std::string> ansible_host_key_args(const std::filesystem::path& known_hosts);

}  // namespace installer_commons::installer::utils::ssh
