#pragma once
// The in-process SSH agent served to ansible-playbook: one identity (the installer's key, held
// decrypted in memory) on a Unix socket in a fresh owner-only temporary folder. It lists the
// identity, signs with it, answers the session-bind extension, and refuses every request that
// would add, remove or lock keys.
//
// The Kubernetes-provisioning step starts it with start_ansible_agent(), hands socket_path() to
// ansible-playbook (SSH_AUTH_SOCK and the inventory's IdentityAgent option) and lets the
// AnsibleAgentServer go on every way out of the step: that stops the agent, closes its
// connections and removes the socket with its folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "installer/utils/ssh/agent_key.h"
#include "installer/utils/ssh/client.h"
#include "installer/utils/ssh/ssh_error.h"
#include "installer/utils/ssh/wire.h"
#include "util/secret.h"

namespace installer_commons::installer::utils::ssh {

// Message numbers of the SSH agent protocol.
namespace agent_message {
inline constexpr std::uint8_t failure = 5;
inline constexpr std::uint8_t success = 6;
inline constexpr std::uint8_t request_identities = 11;
inline constexpr std::uint8_t identities_answer = 12;
inline constexpr std::uint8_t sign_request = 13;
inline constexpr std::uint8_t sign_response = 14;
inline constexpr std::uint8_t add_identity = 17;
inline constexpr std::uint8_t remove_identity = 18;
inline constexpr std::uint8_t remove_all_identities = 19;
inline constexpr std::uint8_t add_smartcard_key = 20;
inline constexpr std::uint8_t remove_smartcard_key = 21;
inline constexpr std::uint8_t lock = 22;
inline constexpr std::uint8_t unlock = 23;
inline constexpr std::uint8_t add_id_constrained = 25;
inline constexpr std::uint8_t add_smartcard_key_constrained = 26;
inline constexpr std::uint8_t extension = 27;
}  // namespace agent_message

inline constexpr std::string_view kAgentComment = "kelt-installer";
inline constexpr std::string_view kSessionBindExtension = "session-bind@openssh.com";
// Longer request messages end the connection unanswered.
inline constexpr std::size_t kMaxAgentMessage = 256 * 1024;

// Why one request was answered with the failure message; written to the log, never to the peer.
struct AgentRequestError {
    enum class Kind {
        Io,           // a sign request for another key
        Agent,        // signing failed
        Unsupported,  // a request this agent never grants
        Malformed,    // a request that could not be decoded
    };
    Kind kind;
    std::string message;
    // The log form: the kind name and its payload, e.g. Agent("RSA signing failed: …").
    std::string debug() const;
};

// The state of one agent connection, copied from the template for every accepted connection:
// the announced comment and shared references to the identities (no key material is copied):
// the installation's key, then the further keys that single nodes name, each once.
struct AnsibleSshAgent {
    std::string comment{kAgentComment};
    SharedIdentity identity;
    std::vector<SharedIdentity> further_identities;

    // The identities answer: the key and the further keys, in that order, each with this
    // state's comment.
    Bytes agent_request_identities() const;
    // Signs with the identity that `key_blob` names.
    std::expected<AgentSignature, AgentRequestError> agent_sign(ByteView key_blob, ByteView data,
                                                                std::uint32_t flags) const;
    // Success for the session-bind extension (its contents are not looked at), else a failure.
    std::expected<void, AgentRequestError> agent_extension(std::string_view name) const;

    // Answers one request (message type byte and contents, without the length prefix) with one
    // reply in the same form. Errors become the failure message and an error log record.
    Bytes handle_request(ByteView message) const;
};

using AgentSocket = boost::asio::local::stream_protocol::socket;
using AgentListener = boost::asio::local::stream_protocol::acceptor;

// Serves one connection: requests one at a time until the peer closes, a read or write fails, or
// a message is empty or longer than kMaxAgentMessage.
boost::asio::awaitable<void> serve_agent_connection(AgentSocket socket, AnsibleSshAgent state);

// The listen loop: accepts connections and serves each as a task of its own, with a copy of the
// template. A peer that is neither this process's user nor root is closed unanswered. A failure
// of resources (EMFILE, ENFILE, ENOBUFS, ENOMEM) or EPROTO passes, and so does a connection that
// cannot be registered with the executor for lack of kernel resources (ENOMEM, ENOSPC at the
// epoll watch limit; it is closed): it is warned about once, and the loop accepts again after a
// short wait. Any other accept error (the listener closed or
// unusable) ends the loop with a warning; the connections accepted before are still served.
boost::asio::awaitable<void> serve_ssh_agent(AgentListener listener, AnsibleSshAgent agent_template);

// The SSH client's error of the same kind as a key-loading failure.
SshError to_ssh_error(const KeyLoadError& error);

// The system's temporary folder: TMPDIR when set, else /tmp, made absolute.
std::filesystem::path agent_temp_root();

// Removes the agent folders under `temp_root` that an installer which no longer runs left
// behind: folders of this user named as start() names them, unchanged for a minute, holding
// nothing but an agent.sock on which nobody accepts connections. Returns how many it removed.
std::size_t remove_abandoned_agent_directories(const std::filesystem::path& temp_root);

// A running agent: its socket in a folder of its own, the listen task and its connections.
// Moving transfers ownership; release() (or destruction) stops serving, closes every open
// connection, releases the identity and removes the socket with its folder. Failures to start
// are SshError values: the key kinds, or Agent with "temp dir: …" or "bind: …".
class AnsibleAgentServer final : public RunningAgent {
public:
    // Creates "kelt-ssh-agent-XXXXXX" (mode 0700) under `temp_root`, binds "agent.sock" in it
    // (mode 0600) and starts serving.
    static std::expected<AnsibleAgentServer, SshError> start(AnsibleSshAgent agent_template,
                                                              const std::filesystem::path& temp_root);
    static std::expected<AnsibleAgentServer, SshError> start(AnsibleSshAgent agent_template) {
        return start(std::move(agent_template), agent_temp_root());
    }

    AnsibleAgentServer(AnsibleAgentServer&&) noexcept;
    AnsibleAgentServer& operator=(AnsibleAgentServer&&) noexcept;
    ~AnsibleAgentServer() override;

    // The value for SSH_AUTH_SOCK; empty once released.
    std::filesystem::path socket_path() const override;
    const std::filesystem::path& directory() const;
    bool running() const { return state_ != nullptr; }
    // Stops the agent; nothing happens when it is already released.
    void release();

private:
    struct State;
    explicit AnsibleAgentServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Loads the key file (tilde expanded; OpenSSH format, or PEM / PKCS#8) with the optional
// passphrase and starts an agent that offers it with the comment "kelt-installer".
std::expected<AnsibleAgentServer, SshError> start_ansible_agent(std::string_view key_path,
                                                                 const std::optional<util::SecretString>& passphrase);

}  // namespace installer_commons::installer::utils::ssh
