#pragma once
// The installer's SSH client: decodes the private key once (private_key.h), and for each call connects to one
// machine, authenticates with the key, runs one command and collects its output.
//
// Every call is blocking and bounded: the session is set up (name resolution, TCP connect,
// version and key exchange, host-key check) within the connect time-out; after that a session
// on which nothing arrives for the inactivity time-out is ended. Callers that need an overall
// limit or want to stop a call from another thread pass CallLimits.
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "config/ssh_config.h"
#include "installer/utils/ssh/known_hosts.h"
#include "installer/utils/ssh/private_key.h"
#include "installer/utils/ssh/ssh_error.h"
#include "util/paths.h"
#include "util/secret.h"

namespace installer_commons::installer::utils::ssh {

struct SshTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds inactivity{std::chrono::seconds(30)};
};

struct SshClientOptions {
    std::shared_ptr<KnownHostsStore> known_hosts;  // null: KnownHostsStore::process_default()
    SshTimeouts timeouts;
};

// An overall bound put around a call by its caller: a deadline and a stop request. When a
// call ends because of either, `hit` says which (the call's SshError is then only a stand-in).
struct CallLimits {
    enum class Hit { none, deadline, stopped };
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::stop_token stop;
    Hit hit = Hit::none;
};

class SessionCore;

// A session channel of a connection.
class SshChannel {
public:
    SshChannel(std::shared_ptr<SessionCore> core, ssh_channel channel);
    ~SshChannel();
    SshChannel(SshChannel&& other) noexcept;
    SshChannel& operator=(SshChannel&&) = delete;
    SshChannel(const SshChannel&) = delete;

    // Sends the exec request for `command` and waits for the server's reply.
    std::expected<void, SshError> request_exec(const std::string& command, CallLimits* limits = nullptr);

    ssh_channel get() const { return channel_; }
    SessionCore& core() const { return *core_; }

private:
    friend std::expected<CommandOutput, SshError> exec_command(SshChannel&, const std::string&, CallLimits*);
    std::shared_ptr<SessionCore> core_;
    ssh_channel channel_;
    struct Collector;
    std::unique_ptr<Collector> collector_;  // fills from the moment the channel is open
};

// An authenticated connection. Dropping it closes it.
class SshConnection {
public:
    explicit SshConnection(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
    const std::string& label() const;
    std::expected<SshChannel, SshError> open_session_channel(CallLimits* limits = nullptr);
    // Opens a channel, sends the exec request and collects the command's output.
    std::expected<CommandOutput, SshError> run(const std::string& command, CallLimits* limits = nullptr);

private:
    std::shared_ptr<SessionCore> core_;
};

// Reads the channel until it is closed: standard output, standard error and the exit status
// (none when the command ended by a signal). Fails when the channel closes before the command
// reported how it ended.
std::expected<CommandOutput, SshError> exec_command(SshChannel& channel, const std::string& label,
                                                    CallLimits* limits = nullptr);

// The in-process agent that a cluster-provisioning step keeps running in the manager.
class RunningAgent {
public:
    virtual ~RunningAgent() = default;
    virtual std::filesystem::path socket_path() const = 0;
};
struct AgentSlot {
    std::mutex mutex;
    std::unique_ptr<RunningAgent> agent;
};

class SshManager {
public:
    // Reads `user`, `private_key` (a leading tilde allowed) and `private_key_password` of the
    // settings; `public_key` is not used.
    explicit SshManager(std::optional<config::SshConfig> ssh_config, SshClientOptions options = {});
    ~SshManager();
    SshManager(const SshManager&) = delete;
    SshManager& operator=(const SshManager&) = delete;

    const std::optional<config::SshConfig>& ssh_config() const { return ssh_config_; }
    std::chrono::milliseconds connect_timeout() const { return options_.timeouts.connect; }
    std::chrono::milliseconds inactivity_timeout() const { return options_.timeouts.inactivity; }

    // The configured key, decoded at the first successful call and kept.
    std::expected<PrivateKeyPtr, SshError> load_identity() const;

    std::expected<SshConnection, SshError> connect_and_authenticate(const std::string& user, const std::string& host,
                                                                    std::uint16_t port, const PrivateKey& key,
                                                                    CallLimits* limits = nullptr) const;

    // Connects with the configured user and key, runs `command` and answers its output
    // whatever its exit status.
    std::expected<CommandOutput, SshError> run_remote_command(const std::string& host, std::uint16_t port,
                                                              const std::string& command,
                                                              CallLimits* limits = nullptr) const;

    AgentSlot& agent_slot() const { return agent_slot_; }

    // The host-key record that this manager's connections check against; empty when none.
    std::filesystem::path known_hosts_file() const;

private:
    std::optional<config::SshConfig> ssh_config_;
    SshClientOptions options_;
    mutable std::mutex identity_mutex_;
    mutable PrivateKeyPtr identity_;
    mutable AgentSlot agent_slot_;
};

// The connection label: user@host:port.
std::string connection_label(const std::string& user, const std::string& host, std::uint16_t port);

}  // namespace installer_commons::installer::utils::ssh
