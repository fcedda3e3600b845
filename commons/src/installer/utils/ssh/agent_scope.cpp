/*
 * Puts an in-process ssh-agent into an SshManager's slot, takes it out again, and builds the ssh
 * options and environment entries that lead Ansible to it. Both ways of starting go through one
 * helper, which loads the keys, starts the server and then swaps it into the slot under the slot's
 * mutex. The slot owns the agent; an AgentScope holds only what it needs to recognise its own
 * agent when it releases it. The option builders further down touch no agent and work on paths
 * alone, and those returning a Result refuse a path with characters outside a short ASCII list.
 */
#include "installer/utils/ssh/agent_scope.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <openssl/evp.h>

#include "installer/utils/ssh/agent_key.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/ssh_mux.h"

namespace installer_commons::installer::utils::ssh {

QV_LOG_TARGET("installer_commons::installer::utils::ssh::agent_scope")

namespace {

// The slot owns the agent, so the pointer here serves for comparison only and may dangle once
// another start has replaced it.
struct StartedAgent {
    const RunningAgent* agent;
    std::filesystem::path socket_path;
    AgentScope::PublicKeyLines public_lines;
};

std::string public_line(const AgentIdentity& identity) {
    const Bytes& blob = identity.public_blob();
    return identity.key_type() + " " +
           util::base64_encode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

// Key loading and server start come before the slot is locked, so a failure in either returns with
// the earlier agent still in place and serving.
std::expected<StartedAgent, SshError> start_into_slot(const SshManager& manager,
                                                      const std::vector<std::filesystem::path>& further_keys,
                                                      const std::filesystem::path& temp_root) {
    const auto& settings = manager.ssh_config();
    if (!settings) return std::unexpected(SshError::connect("SshManager has no SSH identity configured"));

    // Read afresh: the manager's own decoded key is a libssh key, which cannot sign for the
    // agent; the agent holds its own copy, wiped when its last connection ends.
    auto identity = load_agent_identity(settings->private_key.path.string(), settings->private_key_password);
    if (!identity) return std::unexpected(to_ssh_error(identity.error()));

    // Must come before the next statement, which moves the identity away.
    AgentScope::PublicKeyLines public_lines{{settings->private_key.path, public_line(**identity)}};
    AnsibleSshAgent agent{std::string(kAgentComment), std::move(*identity), {}};
    for (const auto& path : further_keys) {
        // Compares paths as written, without resolving them. The same file under another spelling,
        // such as one through a symlink, gets past this line and is caught by the public-blob
        // comparison below.
        if (path == settings->private_key.path) continue;
        auto further = load_agent_identity(path.string(), settings->private_key_password);
        if (!further) return std::unexpected(to_ssh_error(further.error()));
        // Recorded before the duplicate check, so that public_key_line() answers for both paths
        // when two files hold the same key.
        public_lines.emplace_back(path, public_line(**further));
        // Two paths may hold the same key: it is offered once.
        const auto same = [&](const SharedIdentity& held) { return held->public_blob() == (*further)->public_blob(); };
        if (same(agent.identity) || std::any_of(agent.further_identities.begin(), agent.further_identities.end(), same))
            continue;
        agent.further_identities.push_back(std::move(*further));
    }

    auto server = AnsibleAgentServer::start(std::move(agent), temp_root);
    if (!server) return std::unexpected(server.error());
    auto running = std::make_unique<AnsibleAgentServer>(std::move(*server));

    AgentSlot& slot = manager.agent_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.agent) {
        QV_INFO("stopping the ssh-agent left running on {}", slot.agent->socket_path().string());
        // The new server already listens in its own fresh folder at this point, so the two agents
        // never compete for a socket path. The old one is destroyed with the mutex held, and other
        // users of the slot wait until that is done.
        slot.agent.reset();
    }
    slot.agent = std::move(running);
    // `running` is null after the move, so the path has to come from the slot.
    std::filesystem::path socket_path = slot.agent ? slot.agent->socket_path() : std::filesystem::path();
    if (socket_path.empty()) {
        slot.agent.reset();
        return std::unexpected(SshError::agent("ssh-agent unexpectedly absent after start"));
    }
    return StartedAgent{slot.agent.get(), std::move(socket_path), std::move(public_lines)};
}

// The ranges are spelled out so that the answer doesn't depend on the locale. Bytes above 0x7f
// match none of them, which rejects every non-ASCII UTF-8 character, as well as spaces, quotes,
// `%`, `$`, `~` and backslashes.
bool allowed_in_inventory(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '/': case '.': case '_': case '-': case '+': case ',': case '@': case ':': return true;
    default: return false;
    }
}

}  // namespace

// No scope guards this agent: it stays in the slot until stop_manager_agent() or a later start
// removes it.
std::expected<std::filesystem::path, SshError> start_manager_agent(const SshManager& manager,
                                                                   const std::filesystem::path& temp_root) {
    auto started = start_into_slot(manager, {}, temp_root);
    if (!started) return std::unexpected(started.error());
    return std::move(started->socket_path);
}

bool stop_manager_agent(const SshManager& manager) {
    AgentSlot& slot = manager.agent_slot();
    std::unique_ptr<RunningAgent> stopped;
    {
        std::lock_guard lock(slot.mutex);
        // The move leaves the slot null, so a second call finds nothing and returns false.
        stopped = std::move(slot.agent);
    }
    return stopped != nullptr;  // stops here, outside the lock
}

util::Result<AgentScope> AgentScope::start(const SshManager& manager, const std::filesystem::path& temp_root) {
    return start(manager, {}, temp_root);
}

util::Result<AgentScope> AgentScope::start(const SshManager& manager,
                                           const std::vector<std::filesystem::path>& further_keys,
                                           const std::filesystem::path& temp_root) {
    auto started = start_into_slot(manager, further_keys, temp_root);
    if (!started) {
        QV_DEBUG("ssh-agent start failed: {}", started.error().debug());
        // The caller gets the display text; the debug form goes to the log only.
        return util::fail(std::string(kAgentStartFailure) + started.error().display());
    }
    return AgentScope(manager, started->agent, std::move(started->socket_path), std::move(started->public_lines));
}

// Clearing the source's manager pointer is what disarms it: its destructor then returns early from
// release() instead of stopping the agent that now belongs to this scope.
AgentScope::AgentScope(AgentScope&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      agent_(std::exchange(other.agent_, nullptr)),
      socket_path_(std::exchange(other.socket_path_, {})),
      public_lines_(std::exchange(other.public_lines_, {})) {}

AgentScope& AgentScope::operator=(AgentScope&& other) noexcept {
    if (this != &other) {
        // Ends the agent held so far before its identifying fields are overwritten. If `other` was
        // started on the same manager, the slot already holds the newer agent, and release()
        // leaves that one running.
        release();
        manager_ = std::exchange(other.manager_, nullptr);
        agent_ = std::exchange(other.agent_, nullptr);
        socket_path_ = std::exchange(other.socket_path_, {});
        public_lines_ = std::exchange(other.public_lines_, {});
    }
    return *this;
}

// The path must be spelled as it was at the start, since the comparison is lexical. The lines
// survive release(), so this still answers afterwards.
std::optional<std::string> AgentScope::public_key_line(const std::filesystem::path& key_file) const {
    for (const auto& [path, line] : public_lines_)
        if (path == key_file) return line;
    return std::nullopt;
}

AgentScope::~AgentScope() { release(); }

void AgentScope::release() noexcept {
    // Taking the pointer out first makes repeated calls harmless: the second one finds null and
    // returns.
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
    // Destroys the agent after the mutex is freed, so its shutdown doesn't hold up other users of
    // the slot.
    stopped.reset();
    agent_ = nullptr;
    socket_path_.clear();
}

namespace {

// Fails for a path that Ansible's quoting, the ssh option parser or ssh's %-token and ${}
// expansion would read as something else.
util::Status check_path_for_ansible(std::string_view what, const std::string& path, std::string_view hint) {
    // The loop below would let an empty path through.
    if (path.empty()) return util::fail(std::string(what) + " is empty");
    for (char c : path) {
        // Stops at the first offending character and reports it in hexadecimal, a space as 0x20.
        // The cast to unsigned char keeps bytes above 0x7f from printing as negative numbers.
        if (!allowed_in_inventory(c))
            return util::fail(fmt::format("{} cannot be handed to Ansible unchanged: it contains the character {:#04x} "
                                          "({})",
                                          what, static_cast<unsigned char>(c), hint));
    }
    return {};
}

}  // namespace

util::Result<AnsibleAgentAccess> ansible_agent_access(const std::filesystem::path& socket_path) {
    const std::string path = socket_path.string();
    QV_TRY_VOID(check_path_for_ansible("ssh-agent socket path", path,
                                  "set TMPDIR to a folder whose path has only letters, digits and / . _ - + , @ :"));
    return AnsibleAgentAccess{
        .ssh_common_args = "-o IdentityAgent=\"" + path + "\"",
        .auth_sock = {.name = "SSH_AUTH_SOCK", .value = path},
    };
}

util::Result<std::vector<std::pair<std::string, std::string>>> ansible_control_path_env(
    const std::filesystem::path& folder) {
    const std::string path = folder.string();
    QV_TRY_VOID(check_path_for_ansible("ssh control folder path", path,
                                  "set TMPDIR to a folder whose path has only letters, digits and / . _ - + , @ :"));
    // Ansible's name for a socket: the first 10 hexadecimal digits of a hash of host, port and user.
    constexpr std::size_t socket_name = 1 + 10;
    // The 11 bytes are the slash and the ten digits that follow the folder, so a 40-byte folder
    // needs a limit of at least 51. A path that fits exactly is accepted.
    if (path.size() + socket_name > util::ssh_mux::max_control_path)
        return util::fail(fmt::format("ssh control folder path is too long for ssh's control sockets ({} bytes, at "
                                      "most {}): set TMPDIR to a shorter folder",
                                      path.size(), util::ssh_mux::max_control_path - socket_name));
    return std::vector<std::pair<std::string, std::string>>{{"ANSIBLE_SSH_CONTROL_PATH_DIR", path},
                                                            {"ANSIBLE_SSH_CONTROL_PATH", ""}};
}

// Does not check the folder itself, so the caller must have passed it through
// ansible_control_path_env() first.
std::string ansible_control_path_arg(const std::filesystem::path& folder, std::string_view host, std::uint16_t port,
                                     std::string_view user) {
    std::string key(host);
    // The zero bytes keep the fields apart. Without them host "a1" with port 22 and host "a" with
    // port 122 would both begin "a122" and share one socket name for the same user.
    key += '\0';
    key += std::to_string(port);
    key += '\0';
    key += user;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    // Five bytes at two digits each give the ten digits that ansible_control_path_env() reserved
    // room for; a byte 0xa7 becomes "a7".
    for (unsigned int i = 0; i < 5 && i < length; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 0x0f];
    }
    return "-o ControlPath=\"" + (folder / name).string() + "\"";
}

util::Result<std::string> ansible_identity_args(const std::filesystem::path& public_key_file) {
    const std::string path = public_key_file.string();
    QV_TRY_VOID(check_path_for_ansible("node public-key file path", path,
                                  "use a state directory whose path has only letters, digits and / . _ - + , @ :"));
    // The file needs only the public half: ssh uses it to pick the matching key in the agent,
    // which does the signing. IdentitiesOnly stops ssh from trying the agent's other keys.
    return "-o IdentitiesOnly=yes -o IdentityFile=\"" + path + "\"";
}

util::Result<std::string> ansible_host_key_args(const std::filesystem::path& known_hosts) {
    const std::string path = known_hosts.string();
    QV_TRY_VOID(check_path_for_ansible("known-hosts file path", path,
                                  "use a state directory whose path has only letters, digits and / . _ - + , @ :"));
    // Without the /dev/null entry, ssh would also accept host keys listed in the system-wide
    // known-hosts file.
    return "-o UserKnownHostsFile=\"" + path + "\" -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes";
}

}  // namespace installer_commons::installer::utils::ssh
