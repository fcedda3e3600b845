#include "installer/utils/ssh/agent_scope.h"

#include <memory>
#include <mutex>
#include <utility>

#include "installer/utils/ssh/agent_key.h"
#include "util/log.h"

namespace installer_commons::installer::utils::ssh {

QV_LOG_TARGET("installer_commons::installer::utils::ssh::agent_scope")

namespace {

struct StartedAgent {
    const RunningAgent* agent;
    std::filesystem::path socket_path;
};

std::expected<StartedAgent, SshError> start_into_slot(const SshManager& manager,
                                                      const std::filesystem::path& temp_root) {
    const auto& settings = manager.ssh_config();
    if (!settings) return std::unexpected(SshError::connect("SshManager has no SSH identity configured"));

    // Read afresh: the manager's own decoded key is a libssh key, which cannot sign for the
    // agent; the agent holds its own copy, wiped when its last connection ends.
    auto identity = load_agent_identity(settings->private_key.path.string(), settings->private_key_password);
    if (!identity) return std::unexpected(to_ssh_error(identity.error()));

    auto server = AnsibleAgentServer::start(AnsibleSshAgent{std::string(kAgentComment), std::move(*identity)},
                                            temp_root);
    if (!server) return std::unexpected(server.error());
    auto running = std::make_unique<AnsibleAgentServer>(std::move(*server));

    AgentSlot& slot = manager.agent_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.agent) {
        QV_INFO("stopping the ssh-agent left running on {}", slot.agent->socket_path().string());
        slot.agent.reset();
    }
    slot.agent = std::move(running);
    std::filesystem::path socket_path = slot.agent ? slot.agent->socket_path() : std::filesystem::path();
    if (socket_path.empty()) {
        slot.agent.reset();
        return std::unexpected(SshError::agent("ssh-agent unexpectedly absent after start"));
    }
    return StartedAgent{slot.agent.get(), std::move(socket_path)};
}

bool allowed_in_inventory(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '/': case '.': case '_': case '-': case '+': case ',': case '@': case ':': return true;
    default: return false;
    }
}

}  // namespace

std::expected<std::filesystem::path, SshError> start_manager_agent(const SshManager& manager,
                                                                   const std::filesystem::path& temp_root) {
    auto started = start_into_slot(manager, temp_root);
    if (!started) return std::unexpected(started.error());
    return std::move(started->socket_path);
}

bool stop_manager_agent(const SshManager& manager) {
    AgentSlot& slot = manager.agent_slot();
    std::unique_ptr<RunningAgent> stopped;
    {
        std::lock_guard lock(slot.mutex);
        stopped = std::move(slot.agent);
    }
    return stopped != nullptr;  // stops here, outside the lock
}

util::Result<AgentScope> AgentScope::start(const SshManager& manager, const std::filesystem::path& temp_root) {
    auto started = start_into_slot(manager, temp_root);
    if (!started) {
        QV_DEBUG("ssh-agent start failed: {}", started.error().debug());
        return util::fail(std::string(kAgentStartFailure) + started.error().display());
    }
    return AgentScope(manager, started->agent, std::move(started->socket_path));
}

AgentScope::AgentScope(AgentScope&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      agent_(std::exchange(other.agent_, nullptr)),
      socket_path_(std::exchange(other.socket_path_, {})) {}

AgentScope& AgentScope::operator=(AgentScope&& other) noexcept {
    if (this != &other) {
        release();
        manager_ = std::exchange(other.manager_, nullptr);
        agent_ = std::exchange(other.agent_, nullptr);
        socket_path_ = std::exchange(other.socket_path_, {});
    }
    return *this;
}

AgentScope::~AgentScope() { release(); }

void AgentScope::release() noexcept {
    const SshManager* manager = std::exchange(manager_, nullptr);
    if (manager == nullptr) return;
    AgentSlot& slot = manager->agent_slot();
    std::unique_ptr<RunningAgent> stopped;
    {
        std::lock_guard lock(slot.mutex);
        // Both checks: a newer agent could sit at the freed address of this one, but never on
        // the same socket path while this one's folder still existed.
        if (slot.agent && slot.agent.get() == agent_ && slot.agent->socket_path() == socket_path_)
            stopped = std::move(slot.agent);
    }
    if (!stopped) QV_DEBUG("ssh-agent on {} was already replaced or stopped", socket_path_.string());
    stopped.reset();
    agent_ = nullptr;
    socket_path_.clear();
}

util::Result<AnsibleAgentAccess> ansible_agent_access(const std::filesystem::path& socket_path) {
    const std::string path = socket_path.string();
    if (path.empty()) return util::fail("ssh-agent socket path is empty");
    for (char c : path) {
        if (!allowed_in_inventory(c))
            return util::fail(fmt::format(
                "ssh-agent socket path cannot be handed to Ansible unchanged: it contains the character {:#04x} "
                "(set TMPDIR to a folder whose path has only letters, digits and / . _ - + , @ :)",
                static_cast<unsigned char>(c)));
    }
    return AnsibleAgentAccess{
        .ssh_common_args = "-o IdentityAgent=\"" + path + "\"",
        .auth_sock = {.name = "SSH_AUTH_SOCK", .value = path},
    };
}

}  // namespace installer_commons::installer::utils::ssh
