#include "installer/utils/ssh/ansible_agent.h"
#include "installer/utils/ssh/ansible_agent_hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "util/child_watchdog.h"
#include "util/leftovers.h"
#include "util/log.h"

namespace installer_commons::installer::utils::ssh {

QV_LOG_TARGET("installer_commons::installer::utils::ssh::ansible_agent")

namespace {

namespace asio = boost::asio;
constexpr std::string_view kListenTarget = "installer_commons::installer::utils::ssh::ansible_agent::unix";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Bytes failure_reply() { return {agent_message::failure}; }

std::string_view request_name(std::uint8_t type) {
    switch (type) {
    case agent_message::add_identity: return "add identity";
    case agent_message::add_id_constrained: return "add identity with constraints";
    case agent_message::remove_identity: return "remove identity";
    case agent_message::remove_all_identities: return "remove all identities";
    case agent_message::add_smartcard_key: return "add smartcard key";
    case agent_message::add_smartcard_key_constrained: return "add smartcard key with constraints";
    case agent_message::remove_smartcard_key: return "remove smartcard key";
    case agent_message::lock: return "lock";
    case agent_message::unlock: return "unlock";
    case agent_message::extension: return "extension";
    default: return "unknown request";
    }
}

}  // namespace

std::string AgentRequestError::debug() const {
    std::string_view kind_name = "Agent";
    switch (kind) {
    case Kind::Io: kind_name = "Io"; break;
    case Kind::Agent: kind_name = "Agent"; break;
    case Kind::Unsupported: kind_name = "Unsupported"; break;
    case Kind::Malformed: kind_name = "Malformed"; break;
    }
    return fmt::format("{}({})", kind_name, debug_quoted(message));
}

Bytes AnsibleSshAgent::agent_request_identities() const {
    WireWriter w;
    w.u8(agent_message::identities_answer).u32(static_cast<std::uint32_t>(1 + further_identities.size()));
    w.string(identity->public_blob()).string(comment);
    for (const auto& further : further_identities) w.string(further->public_blob()).string(comment);
    return w.take();
}

std::expected<AgentSignature, AgentRequestError> AnsibleSshAgent::agent_sign(ByteView key_blob, ByteView data,
                                                                             std::uint32_t flags) const {
    const auto names = [&](const SharedIdentity& candidate) {
        const Bytes& own = candidate->public_blob();
        return std::equal(own.begin(), own.end(), key_blob.begin(), key_blob.end());
    };
    const AgentIdentity* signer = names(identity) ? identity.get() : nullptr;
    for (const auto& further : further_identities)
        if (signer == nullptr && names(further)) signer = further.get();
    if (signer == nullptr)
        return std::unexpected(AgentRequestError{AgentRequestError::Kind::Io, "agent: unknown key requested"});
    auto signature = signer->sign(data, flags);
    if (!signature) return std::unexpected(AgentRequestError{AgentRequestError::Kind::Agent, signature.error()});
    QV_DEBUG("signed {} bytes with {} ({})", data.size(), signature->algorithm, signer->fingerprint());
    return std::move(*signature);
}

std::expected<void, AgentRequestError> AnsibleSshAgent::agent_extension(std::string_view name) const {
    if (name == kSessionBindExtension) return {};
    return std::unexpected(AgentRequestError{AgentRequestError::Kind::Unsupported,
                                             fmt::format("unsupported request: extension (message {})",
                                                         agent_message::extension)});
}

Bytes AnsibleSshAgent::handle_request(ByteView message) const {
    WireReader r(message);
    const std::uint8_t type = r.u8().value_or(0);
    auto refuse = [](const AgentRequestError& error) {
        QV_ERROR("ssh-agent request failed: {}", error.debug());
        return failure_reply();
    };
    auto malformed = [&](std::string_view what) {
        return refuse({AgentRequestError::Kind::Malformed, fmt::format("could not decode the {} request", what)});
    };
    switch (type) {
    case agent_message::request_identities:
        return agent_request_identities();
    case agent_message::sign_request: {
        auto key_blob = r.string();
        auto data = r.string();
        auto flags = r.u32();
        if (r.failed()) return malformed("sign");
        auto signature = agent_sign(*key_blob, *data, *flags);
        if (!signature) return refuse(signature.error());
        WireWriter w;
        w.u8(agent_message::sign_response).string(signature->blob());
        return w.take();
    }
    case agent_message::extension: {
        auto name = r.text();
        if (!name) return malformed("extension");
        auto done = agent_extension(*name);
        if (!done) return refuse(done.error());
        return {agent_message::success};
    }
    default:
        return refuse({AgentRequestError::Kind::Unsupported,
                       fmt::format("unsupported request: {} (message {})", request_name(type), type)});
    }
}

asio::awaitable<void> serve_agent_connection(AgentSocket socket, AnsibleSshAgent state) {
    for (;;) {
        std::array<std::uint8_t, 4> header{};
        auto [read_error, read] = co_await asio::async_read(socket, asio::buffer(header), use_tuple);
        if (read_error) co_return;  // the peer closed the connection, or it broke
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        if (length == 0 || length > kMaxAgentMessage) {
            QV_WARN("ssh-agent: closing a connection that sent a message of {} bytes", length);
            co_return;
        }
        Bytes message(length);
        auto [body_error, body_read] = co_await asio::async_read(socket, asio::buffer(message), use_tuple);
        if (body_error) co_return;
        Bytes reply = state.handle_request(message);
        Bytes framed = WireWriter().string(reply).take();
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
        if (write_error) co_return;
    }
}

namespace {

// The peer must run as this process's user, or as root.
bool peer_allowed(AgentSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        QV_WARN("ssh-agent: refusing a connection whose peer cannot be identified: {}", std::strerror(errno));
        return false;
    }
    if (credentials.uid == ::geteuid() || credentials.uid == 0) return true;
    QV_WARN("ssh-agent: refusing a connection from uid {} (pid {})", credentials.uid, credentials.pid);
    return false;
}

}  // namespace

namespace {

// How long the listen loop waits before it accepts again after a passing failure. A connection
// made meanwhile waits in the listener's backlog.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Failures of accept4 that pass: the system is short of descriptors, buffers or memory for a
// moment, or one connection broke on its way in. The listener itself is sound.
bool passing_accept_error(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO: return true;
    default: return false;
    }
}

void listen_record(log::Level level, const std::string& message) {
    if (log::enabled(kListenTarget, level)) log::emit(kListenTarget, level, message);
}

// The next connection, accepted close-on-exec (Asio's own accept leaves a window in which a
// started program inherits it): its descriptor, or the error that ends the listen loop (the
// listener closed or unusable, or the loop's wait cancelled). A passing failure is warned about
// once (again when another one follows, or after a recovery) and retried after a short wait;
// `failing` is the error of the last warning, 0 while accepting works (the loop says when a
// connection has been taken again).
int accept_call(int listener_fd, int flags) {
    if (auto* h = agent_hooks::listen_hooks.load(std::memory_order_acquire)) return h->accept(listener_fd, flags);
    return ::accept4(listener_fd, nullptr, nullptr, flags);
}

// A connection's registration with the executor failed for lack of kernel resources (the epoll
// instance's memory, the user's epoll watch limit): the listener is sound.
bool passing_registration_error(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category() && (error.value() == ENOMEM || error.value() == ENOSPC);
}

// Warns once of a passing failure (again when another one follows, or after a recovery) and waits
// a moment; the error that ends the loop when the wait is cancelled.
asio::awaitable<boost::system::error_code> pause_after(AgentListener& listener, const boost::system::error_code& failure,
                                                      int& failing) {
    if (failure.value() != failing)
        listen_record(log::Level::warn,
                      "ssh-agent: could not accept a connection: " + failure.message() + "; trying again shortly");
    failing = failure.value();
    asio::steady_timer pause(listener.get_executor(), kAcceptRetryDelay);
    auto [waited] = co_await pause.async_wait(use_tuple);
    co_return waited;
}

asio::awaitable<std::expected<int, boost::system::error_code>> accept_connection(AgentListener& listener,
                                                                                  int& failing) {
    for (;;) {
        auto [error] = co_await listener.async_wait(asio::socket_base::wait_read, use_tuple);
        if (error) co_return std::unexpected(error);
        const int fd = accept_call(listener.native_handle(), SOCK_CLOEXEC | SOCK_NONBLOCK);
        const int cause = errno;
        if (fd >= 0) co_return fd;
        // Nothing to accept after all (another waiter took it, or the peer gave up).
        if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR || cause == ECONNABORTED) continue;
        const boost::system::error_code failure(cause, boost::system::system_category());
        if (!passing_accept_error(cause)) co_return std::unexpected(failure);
        if (const auto waited = co_await pause_after(listener, failure, failing)) co_return std::unexpected(waited);
    }
}

}  // namespace

std::atomic<agent_hooks::ListenHooks*> agent_hooks::listen_hooks{nullptr};

asio::awaitable<void> serve_ssh_agent(AgentListener listener, AnsibleSshAgent agent_template) {
    boost::system::error_code blocking_error;
    listener.native_non_blocking(true, blocking_error);
    int failing = 0;
    for (;;) {
        auto accepted = co_await accept_connection(listener, failing);
        boost::system::error_code error;
        AgentSocket socket(listener.get_executor());
        if (accepted) {
            auto* h = agent_hooks::listen_hooks.load(std::memory_order_acquire);
            if (const int fault = h != nullptr ? h->registration_fault() : 0)
                error.assign(fault, boost::system::system_category());
            else
                socket.assign(asio::local::stream_protocol(), *accepted, error);
            if (error) ::close(*accepted);
            if (error && passing_registration_error(error)) {
                if (const auto waited = co_await pause_after(listener, error, failing)) error = waited;
                else continue;
            }
            if (!error && failing != 0) {
                listen_record(log::Level::info, "ssh-agent: accepting connections again");
                failing = 0;
            }
        } else {
            error = accepted.error();
        }
        if (error) {
            listen_record(log::Level::warn, "ssh-agent listen loop ended: " + error.message());
            co_return;
        }
        if (!peer_allowed(socket)) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(listener.get_executor(), serve_agent_connection(std::move(socket), agent_template),
                       asio::detached);
    }
}

SshError to_ssh_error(const KeyLoadError& error) {
    switch (error.kind) {
    case KeyLoadError::Kind::NotFound: return SshError::key_not_found(error.detail);
    case KeyLoadError::Kind::Decrypt: return SshError::key_decrypt(error.detail);
    case KeyLoadError::Kind::Format: break;
    }
    return SshError::key_format(error.detail);
}

std::filesystem::path agent_temp_root() {
    std::filesystem::path root = "/tmp";
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') root = tmpdir;
    std::error_code ignored;
    if (root.is_relative()) root = std::filesystem::absolute(root, ignored);
    return root;
}

struct AnsibleAgentServer::State {
    asio::io_context io{2};
    std::vector<std::thread> workers;
    std::filesystem::path directory;
    std::string socket_path;
    // Listed with the child watchdog, which removes the socket and its folder if the process
    // ends before this agent is stopped.
    bool watched = false;

    ~State() {
        // Stopping the context and destroying it destroys the listen task and every connection
        // task with their sockets and identity references.
        io.stop();
        for (auto& worker : workers)
            if (worker.joinable()) worker.join();
        if (watched) util::child_watchdog::keep_at_exit(socket_path);
        std::error_code error;
        std::filesystem::remove_all(directory, error);
        if (error) QV_WARN("ssh-agent: could not remove {}: {}", directory.string(), error.message());
    }
};

namespace {

constexpr std::string_view kDirectoryPrefix = "kelt-ssh-agent-";
constexpr std::size_t kDirectorySuffix = 6;
constexpr const char* kSocketName = "agent.sock";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The names make_agent_directory() gives.
constexpr util::LeftoverName kDirectoryName{kDirectoryPrefix, kDirectorySuffix};

// Whether something accepts connections on the socket at `path`; an error other than "nobody
// listens" or "no such file" counts as in use.
bool socket_in_use(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return true;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    return connected == 0 || (error != ECONNREFUSED && error != ENOENT);
}

// Whether the folder holds nothing or only the agent's socket name.
bool holds_only_the_socket(const std::filesystem::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    bool only = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && name != kSocketName) only = false;
    }
    ::closedir(dir);
    return only;
}

// A fresh folder "kelt-ssh-agent-" + 6 letters and digits under root, created owner-only.
std::expected<std::filesystem::path, SshError> make_agent_directory(const std::filesystem::path& root) {
    constexpr int kAttempts = 65536;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::array<unsigned char, kDirectorySuffix> random{};
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
            return std::unexpected(SshError::agent("temp dir: no random bytes"));
        std::string name(kDirectoryPrefix);
        for (unsigned char b : random) name += kAlphabet[b % (sizeof(kAlphabet) - 1)];
        std::filesystem::path candidate = root / name;
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            // mkdir's mode is narrowed by the umask only; make the intent explicit anyway.
            if (::chmod(candidate.c_str(), 0700) != 0) {
                std::string cause = std::strerror(errno);
                ::rmdir(candidate.c_str());
                return std::unexpected(SshError::agent("temp dir: " + cause));
            }
            return candidate;
        }
        if (errno != EEXIST)
            return std::unexpected(
                SshError::agent(fmt::format("temp dir: {}: {}", candidate.string(), std::strerror(errno))));
    }
    return std::unexpected(SshError::agent("temp dir: too many temporary files exist"));
}

}  // namespace

std::size_t remove_abandoned_agent_directories(const std::filesystem::path& temp_root) {
    std::size_t removed = 0;
    // A folder that changed within the last minute may belong to an agent that is starting.
    util::sweep_leftovers(temp_root, kDirectoryName, util::LeftoverKind::folder, [&](const util::Leftover& found) {
        const std::filesystem::path directory = temp_root / found.name;
        // Anything else in the folder is not ours to remove: the folder then stays.
        if (!holds_only_the_socket(directory)) return;
        const std::string socket = (directory / kSocketName).string();
        struct stat socket_st;
        const bool has_socket = ::lstat(socket.c_str(), &socket_st) == 0;
        if (has_socket && (!S_ISSOCK(socket_st.st_mode) || socket_in_use(socket))) return;
        if (has_socket && ::unlink(socket.c_str()) != 0) return;
        if (::rmdir(directory.c_str()) != 0) return;
        QV_INFO("removed {}, left behind by an installer that no longer runs", directory.string());
        ++removed;
    });
    return removed;
}

std::expected<AnsibleAgentServer, SshError> AnsibleAgentServer::start(AnsibleSshAgent agent_template,
                                                                 const std::filesystem::path& temp_root) {
    auto directory = make_agent_directory(temp_root);
    if (!directory) return std::unexpected(directory.error());
    auto state = std::make_unique<State>();
    state->directory = *directory;
    state->socket_path = (*directory / kSocketName).string();

    // sun_path holds 108 bytes with the terminating zero.
    if (state->socket_path.size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected(SshError::agent(fmt::format("bind: {}: {}", state->socket_path, std::strerror(ENAMETOOLONG))));
    AgentListener listener(state->io);
    boost::system::error_code error;
    const asio::local::stream_protocol::endpoint endpoint(state->socket_path);
    // Close-on-exec from its creation: no program the installer starts (nor anything a library
    // forks) may hold the agent's socket, accept its connections or keep it listening.
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return std::unexpected(SshError::agent(fmt::format("bind: {}", std::strerror(errno))));
    listener.assign(endpoint.protocol(), listen_fd, error);
    if (error) ::close(listen_fd);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(SshError::agent("bind: " + error.message()));
    if (::chmod(state->socket_path.c_str(), 0600) != 0)
        return std::unexpected(SshError::agent(fmt::format("bind: {}", std::strerror(errno))));
    util::child_watchdog::remove_with_folder_at_exit(state->socket_path);
    state->watched = true;

    asio::co_spawn(state->io, serve_ssh_agent(std::move(listener), std::move(agent_template)), asio::detached);
    for (int i = 0; i < 2; ++i) state->workers.emplace_back([io = &state->io] { io->run(); });
    QV_INFO("ssh-agent listening on {}", state->socket_path);
    return AnsibleAgentServer(std::move(state));
}

AnsibleAgentServer::AnsibleAgentServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
AnsibleAgentServer::AnsibleAgentServer(AnsibleAgentServer&&) noexcept = default;
AnsibleAgentServer& AnsibleAgentServer::operator=(AnsibleAgentServer&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}
AnsibleAgentServer::~AnsibleAgentServer() { release(); }

std::filesystem::path AnsibleAgentServer::socket_path() const {
    return state_ ? std::filesystem::path(state_->socket_path) : std::filesystem::path();
}

const std::filesystem::path& AnsibleAgentServer::directory() const {
    static const std::filesystem::path none;
    return state_ ? state_->directory : none;
}

void AnsibleAgentServer::release() {
    if (!state_) return;
    std::string path = state_->socket_path;
    state_.reset();
    QV_INFO("ssh-agent on {} stopped", path);
}

std::expected<AnsibleAgentServer, SshError> start_ansible_agent(std::string_view key_path,
                                                                 const std::optional<util::SecretString>& passphrase) {
    auto identity = load_agent_identity(key_path, passphrase);
    if (!identity) return std::unexpected(to_ssh_error(identity.error()));
    return AnsibleAgentServer::start(AnsibleSshAgent{std::string(kAgentComment), std::move(*identity)});
}

}  // namespace installer_commons::installer::utils::ssh
