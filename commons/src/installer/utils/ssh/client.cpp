/*
 * Runs one command on a remote machine over libssh, with a socket this code opens itself and a
 * session in non-blocking mode. SshManager::run_remote_command loads the key,
 * connect_and_authenticate brings up TCP, key exchange, host-key check and public-key login in
 * that order, and SshConnection::run then opens a channel, sends the exec request and reads the
 * output. SessionCore is the shared state: connection and channels hold it by shared_ptr, so the
 * session outlives them, and its last-activity time and ended flag carry over from one step to the
 * next. libssh calls that answer SSH_AGAIN are repeated after a short wait that checks the
 * caller's CallLimits, the step deadline and the inactivity time-out.
 */
#include "installer/utils/ssh/client.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installer/utils/ssh/libssh_support.h"
#include "util/log.h"
#include "util/net.h"
#include "util/text.h"

namespace installer_commons::installer::utils::ssh {

QV_LOG_TARGET("installer_commons::installer::utils::ssh::client")

namespace net = util::net;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One SSH session: libssh's session over the socket we connected, in non-blocking mode so
// that every wait is ours and bounded.
class SessionCore {
public:
    SessionCore(std::string label, SshTimeouts timeouts) : label_(std::move(label)), timeouts_(timeouts) {}
    // Once a session exists it is disconnected and freed before the socket is looked at, since
    // libssh still uses the socket for the disconnect. Without a session, as when ssh_new failed,
    // the socket is simply closed.
    ~SessionCore() {
        if (session_ != nullptr) {
            ssh_disconnect(session_);
            ssh_free(session_);
            // libssh 0.10 leaves a socket handed over with SSH_OPTIONS_FD open. Close it
            // unless the number now names another file (should libssh have closed it).
            struct stat st{};
            if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_ino == socket_inode_) ::close(fd_);
        } else if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // Why a wait returned: `again` asks for a retry, `step_deadline` is the deadline passed in by
    // the caller of wait, `inactive` means the peer was silent too long, and `limit` means
    // CallLimits ended it, with the reason left in `hit`.
    enum class Wait { again, step_deadline, inactive, limit };

    // Waits for the socket for one slice. `again` means: call the operation again.
    Wait wait(std::optional<Clock::time_point> step_deadline, CallLimits* limits) {
        // The order of the checks decides what is reported when several bounds have passed: the
        // caller's stop first, then its deadline, then the step deadline, then inactivity.
        auto now = Clock::now();
        if (limits != nullptr) {
            if (limits->stop.stop_requested()) {
                limits->hit = CallLimits::Hit::stopped;
                return Wait::limit;
            }
            if (limits->deadline && now >= *limits->deadline) {
                limits->hit = CallLimits::Hit::deadline;
                return Wait::limit;
            }
        }
        if (step_deadline && now >= *step_deadline) return Wait::step_deadline;
        if (now - last_activity_ >= timeouts_.inactivity) return Wait::inactive;
        // poll does not notice a stop token, so a wait is cut into slices of at most 50 ms and a
        // stop request is seen about that soon. With 20 ms left to the nearest bound, the slice
        // shrinks to 20 ms.
        auto slice = milliseconds(50);
        auto clamp = [&](Clock::time_point until) {
            // Rounds up, because 0.4 ms left would otherwise become a poll of 0 ms and the caller
            // would spin until the bound passed.
            slice = std::min(slice, std::chrono::ceil<milliseconds>(until - now));
        };
        if (step_deadline) clamp(*step_deadline);
        if (limits != nullptr && limits->deadline) clamp(*limits->deadline);
        clamp(last_activity_ + timeouts_.inactivity);
        if (slice < milliseconds(1)) slice = milliseconds(1);
        short events = POLLIN;
        // POLLOUT is asked for only while libssh has unsent bytes. An idle socket is nearly always
        // writable, so asking without need would make poll return at once and turn the wait into a
        // busy loop.
        if (session_ != nullptr && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) events |= POLLOUT;
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(slice.count()));
        // Incoming data, a hang-up or an error counts as activity; mere writability does not, so a
        // peer that stops answering still runs into the inactivity time-out. An interrupted or
        // failed poll falls through to `again`, and the repeated libssh call finds out the state.
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) last_activity_ = Clock::now();
        return Wait::again;
    }

    void touch() { last_activity_ = Clock::now(); }
    // Gives the session up (after the inactivity time-out); it is closed when released.
    void end() { ended_ = true; }
    // True after end(), before a session exists, or once libssh sees the connection as down. Loops
    // and destructors ask this before they talk to the peer.
    bool ended() const { return ended_ || session_ == nullptr || ssh_is_connected(session_) == 0; }

    std::string error_text() const {
        const char* e = session_ != nullptr ? ssh_get_error(session_) : nullptr;
        return e != nullptr && *e != '\0' ? e : "unknown error";
    }

    // Remembers the inode along with the number, so that the destructor can tell this socket from
    // another file that was later given the same descriptor. A failed connect passes -1, which
    // leaves the inode at 0.
    void adopt_socket(int fd) {
        fd_ = fd;
        struct stat st{};
        if (::fstat(fd, &st) == 0) socket_inode_ = st.st_ino;
    }

    ssh_session session_ = nullptr;
    int fd_ = -1;
    ino_t socket_inode_ = 0;
    std::string label_;
    SshTimeouts timeouts_;
    // Start of the current silence. It is moved on by incoming traffic and by touch(), and wait()
    // and exec_command measure the inactivity time-out from it.
    Clock::time_point last_activity_ = Clock::now();
    bool ended_ = false;
};

namespace {

// `timeout` is the connect step's own deadline and `limit` the caller's CallLimits; `error` is the
// one case that comes with a message.
enum class TcpFailure { none, timeout, error, limit };

// A path as libssh's path options take it: with every '%' doubled, so that none is an escape.
std::string libssh_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Whether the caller's limits end a wait now (its stop, or its own deadline), noting which.
net::Cancelled limits_check(CallLimits* limits) {
    if (limits == nullptr) return {};
    return [limits] {
        if (limits->stop.stop_requested()) {
            limits->hit = CallLimits::Hit::stopped;
            return true;
        }
        if (limits->deadline && Clock::now() >= *limits->deadline) {
            limits->hit = CallLimits::Hit::deadline;
            return true;
        }
        return false;
    };
}

// Resolves and connects within the step deadline; answers a connected non-blocking socket.
int tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline, CallLimits* limits,
                TcpFailure& failure, std::string& error) {
    const auto cancelled = limits_check(limits);
    auto resolved = net::resolve_tcp_until(host, port, deadline, cancelled);
    if (!resolved.error.empty() || resolved.timed_out || resolved.cancelled) {
        failure = resolved.error.empty() ? (resolved.cancelled ? TcpFailure::limit : TcpFailure::timeout) : TcpFailure::error;
        error = resolved.error;
        return -1;
    }
    // Stays as the message when the lookup succeeds with an empty list; otherwise the error of the
    // last address tried replaces it.
    error = "no address";
    for (const addrinfo* ai = resolved.addresses.first(); ai != nullptr; ai = ai->ai_next) {
        auto attempt = net::connect_address(*ai, deadline, cancelled);
        // A refused or unreachable address moves on to the next one. A time-out or cancellation
        // ends the search, since the bound that passed applies to the remaining addresses too.
        switch (attempt.failure) {
            case net::ConnectAttempt::Failure::none: return attempt.fd;
            case net::ConnectAttempt::Failure::cancelled: failure = TcpFailure::limit; return -1;
            case net::ConnectAttempt::Failure::timeout: failure = TcpFailure::timeout; return -1;
            case net::ConnectAttempt::Failure::error: error = attempt.error; break;
        }
    }
    failure = TcpFailure::error;
    return -1;
}

// The hash that libssh will use for an RSA signature, from the server-sig-algs extension as
// libssh reported it: SHA-512 when offered, else SHA-256, else the SHA-1 "ssh-rsa" signature.
std::string rsa_hash_from_log(const std::vector<std::pair<int, std::string>>& messages) {
    const std::string marker = "server-sig-algs=<";
    for (const auto& entry : messages) {
        auto at = entry.second.find(marker);
        if (at == std::string::npos) continue;
        std::string list = entry.second.substr(at + marker.size());
        list = list.substr(0, list.find('>'));
        const auto names = util::split(list, ',');
        auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
        if (has("rsa-sha2-512")) return "Some(Sha512)";
        if (has("rsa-sha2-256")) return "Some(Sha256)";
        return "None";
    }
    return "None";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channels

struct SshChannel::Collector {
    ssh_channel_callbacks_struct callbacks{};
    CommandOutput output;
    // Kept apart from `closed` because a channel can close without the command having reported how
    // it ended, which exec_command treats as a failure.
    bool ended = false;   // exit status or exit signal seen
    bool closed = false;  // the server closed the channel
    SessionCore* core = nullptr;

    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
        auto* self = static_cast<Collector*>(userdata);
        // libssh passes extended data of every type as is_stderr; the SSH servers the
        // installer talks to send only type 1 (standard error).
        (is_stderr ? self->output.stderr_bytes : self->output.stdout_bytes).append(static_cast<const char*>(data), len);
        self->core->touch();
        // The count tells libssh how many bytes were consumed. Anything less than `len` would
        // leave the rest in its buffer to be delivered again.
        return static_cast<int>(len);
    }
    static void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
        auto* self = static_cast<Collector*>(userdata);
        self->output.exit_status = static_cast<std::uint32_t>(status);
        self->ended = true;
    }
    static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* userdata) {
        // Leaves exit_status unset, which is how a command killed by a signal differs from one
        // that exited.
        static_cast<Collector*>(userdata)->ended = true;
    }
    static void on_close(ssh_session, ssh_channel, void* userdata) { static_cast<Collector*>(userdata)->closed = true; }
    // End of data does not end the collection, since the exit status may still follow it.
    static void on_eof(ssh_session, ssh_channel, void*) {}
};

// Registers the callbacks before the channel is opened, so no early output is missed. The
// collector lives on the heap, which keeps the pointers given to libssh valid when the SshChannel
// is moved.
SshChannel::SshChannel(std::shared_ptr<SessionCore> core, ssh_channel channel)
    : core_(std::move(core)), channel_(channel), collector_(std::make_unique<Collector>()) {
    collector_->core = core_.get();
    auto& cb = collector_->callbacks;
    cb.userdata = collector_.get();
    cb.channel_data_function = &Collector::on_data;
    cb.channel_exit_status_function = &Collector::on_exit_status;
    cb.channel_exit_signal_function = &Collector::on_exit_signal;
    cb.channel_close_function = &Collector::on_close;
    cb.channel_eof_function = &Collector::on_eof;
    // Fills in the size field of the structure, which libssh checks when the callbacks are
    // registered.
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(channel_, &cb);
}

SshChannel::SshChannel(SshChannel&& other) noexcept
    : core_(std::move(other.core_)), channel_(other.channel_), collector_(std::move(other.collector_)) {
    // A null channel marks the moved-from object as empty; its destructor must then return before
    // it touches core_, which has been moved away too.
    other.channel_ = nullptr;
}

// The callbacks go first, since closing or freeing the channel could otherwise still reach the
// collector. The channel is freed in this body, before the core_ member is released, because
// freeing the session first would leave the channel dangling.
SshChannel::~SshChannel() {
    if (channel_ == nullptr) return;
    ssh_remove_channel_callbacks(channel_, &collector_->callbacks);
    if (!core_->ended() && ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
}

namespace {

// Repeats a non-blocking channel call until it is done, waiting for the socket between tries.
template <typename Call>
std::expected<void, SshError> repeat_channel_call(SessionCore& core, CallLimits* limits, Call call) {
    // There is no step deadline here, so only the caller's limits or the inactivity time-out end
    // the wait. Inactivity also marks the core as ended, so that the channel's destructor does not
    // try to send a close to a silent peer.
    for (;;) {
        int rc = call();
        if (rc == SSH_OK) return {};
        if (rc != SSH_AGAIN) return std::unexpected(SshError::channel(core.error_text()));
        auto w = core.wait(std::nullopt, limits);
        if (w == SessionCore::Wait::inactive) {
            core.end();
            return std::unexpected(SshError::channel(core.label_ + ": the session ended"));
        }
        if (w == SessionCore::Wait::limit) return std::unexpected(SshError::channel("stopped"));
    }
}

}  // namespace

std::expected<void, SshError> SshChannel::request_exec(const std::string& command, CallLimits* limits) {
    // The same call with the same command is repeated until the server has answered, so `command`
    // must stay unchanged for the whole loop.
    return repeat_channel_call(*core_, limits, [&] { return ssh_channel_request_exec(channel_, command.c_str()); });
}

std::expected<CommandOutput, SshError> exec_command(SshChannel& channel, const std::string& label,
                                                    CallLimits* limits) {
    SessionCore& core = channel.core();
    SshChannel::Collector& state = *channel.collector_;
    // An event loop is used instead of SessionCore::wait because polling it also makes libssh read
    // packets and run the Collector callbacks that fill `state`.
    ssh_event event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, core.session_) != SSH_OK) {
        if (event != nullptr) ssh_event_free(event);
        return std::unexpected(SshError::channel("cannot watch the session"));
    }
    bool stopped = false;
    // Receiving the exit status does not leave the loop, because output may still be on its way;
    // the loop goes on until the channel is closed or the session is gone.
    while (!state.closed && !ssh_channel_is_closed(channel.get()) && !core.ended()) {
        auto now = Clock::now();
        if (limits != nullptr) {
            if (limits->stop.stop_requested()) {
                limits->hit = CallLimits::Hit::stopped;
                stopped = true;
                break;
            }
            if (limits->deadline && now >= *limits->deadline) {
                limits->hit = CallLimits::Hit::deadline;
                stopped = true;
                break;
            }
        }
        if (now - core.last_activity_ >= core.timeouts_.inactivity) {
            // Nothing arrived for the inactivity time-out: the session is over.
            ssh_event_remove_session(event, core.session_);
            core.end();
            ssh_event_free(event);
            // Tells the clean-up below that the event has already been released, so it is not
            // freed twice.
            event = nullptr;
            break;
        }
        auto slice = std::min(milliseconds(50),
                              std::chrono::ceil<milliseconds>(core.last_activity_ + core.timeouts_.inactivity - now));
        if (limits != nullptr && limits->deadline)
            slice = std::min(slice, std::chrono::ceil<milliseconds>(*limits->deadline - now));
        // Kept at 1 ms or more: 0 would not wait, and a negative value would mean waiting without
        // end.
        int rc = ssh_event_dopoll(event, static_cast<int>(std::max<long>(1, slice.count())));
        if (rc == SSH_OK) core.touch();
        // An error ends the reading but not necessarily the call. If the exit status had already
        // arrived, the output is still returned below.
        if (rc == SSH_ERROR) break;
    }
    if (event != nullptr) {
        // The session is taken out of the event before the event is freed, as the session goes on
        // being used for closing the channel and perhaps for another command.
        ssh_event_remove_session(event, core.session_);
        ssh_event_free(event);
    }
    // A stop or a passed deadline wins over an exit status that has already come in, so the caller
    // sees an error together with `hit`.
    if (stopped) return std::unexpected(SshError::channel("stopped"));
    if (!state.ended)
        return std::unexpected(
            SshError::channel(label + ": connection closed before the command reported an exit status"));
    // Moves the output out of the collector, so a channel serves one command and a second call on
    // it would find nothing left.
    return std::move(state.output);
}

// ---------------------------------------------------------------------------------------------
// Connections

const std::string& SshConnection::label() const { return core_->label_; }

std::expected<SshChannel, SshError> SshConnection::open_session_channel(CallLimits* limits) {
    ssh_channel channel = ssh_channel_new(core_->session_);
    if (channel == nullptr) return std::unexpected(SshError::channel(core_->error_text()));
    // Takes ownership before the open request, so that the failure return below also frees the
    // channel.
    SshChannel owned(core_, channel);
    auto opened = repeat_channel_call(*core_, limits, [&] { return ssh_channel_open_session(channel); });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return owned;
}

std::expected<CommandOutput, SshError> SshConnection::run(const std::string& command, CallLimits* limits) {
    // The channel is local and is closed when this returns, while the connection stays open and
    // can run a further command on a new channel.
    auto channel = open_session_channel(limits);
    if (!channel) return std::unexpected(channel.error());
    if (auto sent = channel->request_exec(command, limits); !sent) return std::unexpected(sent.error());
    return exec_command(*channel, core_->label_, limits);
}

std::string connection_label(const std::string& user, const std::string& host, std::uint16_t port) {
    return user + "@" + host + ":" + std::to_string(port);
}

// ---------------------------------------------------------------------------------------------
// Manager

SshManager::SshManager(std::optional<config::SshConfig> ssh_config, SshClientOptions options)
    : ssh_config_(std::move(ssh_config)), options_(std::move(options)) {}

// The agent is destroyed while the slot's mutex is held, so this waits for whoever is using the
// slot, and an agent's destructor must not take that mutex itself.
SshManager::~SshManager() {
    std::lock_guard lock(agent_slot_.mutex);
    agent_slot_.agent.reset();
}

std::expected<PrivateKeyPtr, SshError> SshManager::load_identity() const {
    if (!ssh_config_) return std::unexpected(SshError::connect("SshManager has no SSH identity configured"));
    // Held while the key is loaded, so several threads arriving at once decode it a single time. A
    // failure is not remembered: the next call reads the file again, and a corrected key file
    // works without a new manager.
    std::lock_guard lock(identity_mutex_);
    if (identity_) return identity_;
    auto key = load_private_key(KeyPath{ssh_config_->private_key.path.string()}, ssh_config_->private_key_password);
    if (!key) return std::unexpected(key.error());
    identity_ = *key;
    return identity_;
}

std::expected<SshConnection, SshError> SshManager::connect_and_authenticate(const std::string& user,
                                                                            const std::string& host,
                                                                            std::uint16_t port, const PrivateKey& key,
                                                                            CallLimits* limits) const {
    const std::string label = connection_label(user, host, port);
    // An IPv6 machine may be given in brackets, as the wizard takes it: the lookup, the session
    // and the host-key record take the address alone.
    const std::string address = net::bare_address(host);
    auto store = options_.known_hosts ? options_.known_hosts : KnownHostsStore::process_default();
    SshClientHandler handler(address, port, store);
    auto core = std::make_shared<SessionCore>(label, options_.timeouts);
    // Set up before the handshake, so that the messages libssh logs about the server's extensions
    // are there to read in step 2.
    LibsshLogCapture capture;

    // Step 1: the session, within the connect time-out.
    const auto step_deadline = Clock::now() + options_.timeouts.connect;
    const auto timed_out = [&] { return std::unexpected(SshError::timeout(options_.timeouts.connect)); };
    TcpFailure failure = TcpFailure::none;
    std::string error;
    core->adopt_socket(tcp_connect(address, port, step_deadline, limits, failure, error));
    if (core->fd_ < 0) {
        // A stop by the caller is returned as a time-out as well; `limits->hit` is what tells the
        // two apart.
        if (failure == TcpFailure::timeout || failure == TcpFailure::limit) return timed_out();
        return std::unexpected(SshError::connect(label + ": " + error));
    }
    ssh_session session = ssh_new();
    if (session == nullptr) return std::unexpected(SshError::connect(label + ": cannot create an SSH session"));
    // Handed to the core at once, so that each early return from here on disconnects and frees it.
    core->session_ = session;
    {
        const bool no = false;
        // The option takes whole seconds, so the time-out is rounded up: 1500 ms becomes 2 and 200
        // ms becomes 1.
        const long inactivity = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(options_.timeouts.inactivity).count());
        const unsigned int port_value = port;
        // libssh expands '%' escapes (%d, %h, ...) in the path options it is given: each '%' of
        // ours goes as "%%", which it reads back as the one character.
        const std::string known_hosts = libssh_path(store ? store->path().string() : std::string("/dev/null"));
        // libssh refuses an IPv6 zone in the host option, which only names the target in its own
        // lookup of the record (the socket is ours, the host-key check is the handler's).
        const std::string session_host = address.substr(0, address.find('%'));
        socket_t fd = core->fd_;
        // Turning PROCESS_CONFIG off keeps libssh from reading ssh_config files when it connects,
        // which could replace the host, user or port set here.
        if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_HOST, session_host.c_str()) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_PORT, &port_value) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &inactivity) != SSH_OK ||
            // Only our record steers the choice of host-key algorithm (the recorded key's
            // type first); the operator's own files are never read.
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
            return std::unexpected(SshError::connect(label + ": " + core->error_text()));
        }
    }
    // Must come before ssh_connect: in blocking mode that call would do the waiting itself, and
    // neither the deadline nor a stop request would be looked at.
    ssh_set_blocking(session, 0);
    // The core was created before the lookup and TCP connect, so that time would otherwise count
    // as silence from the SSH server.
    core->touch();
    for (;;) {
        int rc = ssh_connect(session);
        if (rc == SSH_OK) break;
        if (rc != SSH_AGAIN) return std::unexpected(SshError::connect(label + ": " + core->error_text()));
        auto w = core->wait(step_deadline, limits);
        if (w == SessionCore::Wait::step_deadline || w == SessionCore::Wait::limit) return timed_out();
        // A silent server is bounded by the connect time-out, not by inactivity.
        if (w == SessionCore::Wait::inactive) core->touch();
    }
    {
        ssh_key server_key = nullptr;
        if (ssh_get_server_publickey(session, &server_key) != SSH_OK || server_key == nullptr)
            return std::unexpected(SshError::connect(label + ": " + core->error_text()));
        std::unique_ptr<ssh_key_struct, KeyDeleter> owned(server_key);
        // Checked before the user name or any proof of the key is sent, so a machine with an
        // unexpected host key gets neither.
        if (!handler.check_server_key(server_key)) return std::unexpected(SshError::host_key_rejected(label));
    }

    // Step 2: for RSA, learn the signature algorithms the server accepts (they arrive with the
    // user-authentication service).
    std::string rsa_hash = "None";
    if (key.is_rsa()) {
        for (;;) {
            int rc = ssh_service_request(session, "ssh-userauth");
            if (rc == SSH_OK) break;
            if (rc != SSH_AGAIN) return std::unexpected(SshError::connect(label + ": " + core->error_text()));
            auto w = core->wait(std::nullopt, limits);
            if (w == SessionCore::Wait::limit) return timed_out();
            if (w == SessionCore::Wait::inactive) {
                core->end();
                return std::unexpected(SshError::connect(label + ": the session ended (no answer for " +
                                                         short_duration(options_.timeouts.inactivity) + ")"));
            }
        }
        rsa_hash = rsa_hash_from_log(capture.messages());
    }

    // Step 3: public-key authentication.
    const std::string fingerprint = key.fingerprint();
    QV_INFO("{}: authenticating with {} key (fingerprint {}, rsa_hash={})", label, key.algorithm_name(), fingerprint,
            rsa_hash);
    // Each call signs with its own copy, so calls on different threads that share the one decoded
    // key do not hand the same key object to libssh.
    std::unique_ptr<ssh_key_struct, KeyDeleter> signing_key(ssh_key_dup(key.get()));
    if (!signing_key) return std::unexpected(SshError::connect(label + ": cannot copy the private key"));
    int auth;
    for (;;) {
        auth = ssh_userauth_publickey(session, nullptr, signing_key.get());
        if (auth != SSH_AUTH_AGAIN) break;
        auto w = core->wait(std::nullopt, limits);
        if (w == SessionCore::Wait::limit) return timed_out();
        if (w == SessionCore::Wait::inactive) {
            core->end();
            auth = SSH_AUTH_DENIED;  // the session ended while waiting for the answer
            break;
        }
    }
    if (auth == SSH_AUTH_SUCCESS) return SshConnection(core);
    // An error on a live session is reported as a connect error with libssh's text. If the session
    // is gone by now, as when the server hangs up during authentication, the result is
    // auth_failed, the same as for a refusal.
    if (auth == SSH_AUTH_ERROR && !core->ended()) {
        return std::unexpected(SshError::connect(label + ": " + core->error_text()));
    }
    QV_WARN("{}: server rejected the public key (fingerprint {})", label, fingerprint);
    return std::unexpected(SshError::auth_failed(label));
}

std::filesystem::path SshManager::known_hosts_file() const {
    auto store = options_.known_hosts ? options_.known_hosts : KnownHostsStore::process_default();
    return store ? store->path() : std::filesystem::path();
}

std::expected<CommandOutput, SshError> SshManager::run_remote_command(const std::string& host, std::uint16_t port,
                                                                      const std::string& command,
                                                                      CallLimits* limits) const {
    if (!ssh_config_) return std::unexpected(SshError::connect("SshManager has no SSH identity configured"));
    const std::string user = ssh_config_->user;
    auto key = load_identity();
    if (!key) return std::unexpected(key.error());
    // Each call makes its own connection, which is dropped on return; only the decoded key is
    // shared between calls.
    auto connection = connect_and_authenticate(user, host, port, **key, limits);
    if (!connection) return std::unexpected(connection.error());
    return connection->run(command, limits);
}

}  // namespace installer_commons::installer::utils::ssh
