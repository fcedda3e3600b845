#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/child_watchdog.h"

extern char** environ;

namespace installer_commons::util {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int* out() { return &fd_; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<int> make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    *p.read.out() = fds[0];
    *p.write.out() = fds[1];
    return std::nullopt;
}

// The installer's environment with the command's variables replacing their namesakes.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : command.env)
            if (n == name) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [n, v] : command.env) env.push_back(n + "=" + v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Watched by the child watchdog from its start until it is reaped, and reaped on every way out:
// a child still running is killed with its group. The watchdog lets go of the group before the
// reaping, while its id cannot be given to another process.
class ChildGuard {
public:
    ChildGuard(pid_t pid, const ChildCommand& command) : pid_(pid) {
        child_watchdog::watch_group(pid, command.stop_signal, command.stop_grace);
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) kill_and_reap();
    }
    pid_t pid() const { return pid_; }
    // The exit status of the child, which has exited (and is not reaped yet).
    int reap() {
        child_watchdog::unwatch_group(pid_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }
    void kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        (void)reap();
    }

private:
    pid_t pid_;
};

// Whether the child has exited, without reaping it.
std::expected<bool, int> has_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return info.si_pid == pid;
}

// Reads what is available; false at end of file (or on a read error).
bool drain(Fd& fd, std::string& into) {
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

// Writes as much of `data` from `offset` as the non-blocking pipe takes. False when the reader
// is gone (the rest is dropped). SIGPIPE is held off in this thread for the write and a
// pending one it raised is consumed, so a child that closes its input early cannot end the
// installer.
bool feed(Fd& fd, std::string_view data, std::size_t& offset) {
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    bool open = true;
    while (offset < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open = false;  // EPIPE or another error: the child will not read the rest
        if (!was_pending) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (!open || offset >= data.size()) fd.reset();
    return open;
}

// A descriptor that becomes readable when the child exits; closed (absent) where the kernel
// has none, and the wait falls back to short polling slices.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return Fd(static_cast<int>(fd));
    }
#endif
    (void)pid;
    return Fd();
}

}  // namespace

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    OutputFile file(fd);
    // A file left by an earlier run keeps its mode through O_TRUNC: make it owner-only too.
    if (::fchmod(fd, 0600) != 0) return std::unexpected(errno_text(errno));
    return file;
}

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command) {
    const auto start_error = [](int error) {
        return std::unexpected(ChildError{ChildError::Kind::Start, errno_text(error)});
    };
    const std::optional<Clock::time_point> deadline =
        command.time_limit ? std::optional(Clock::now() + *command.time_limit) : std::nullopt;

    Pipe out, err, in;
    Fd out_copy;
    if (command.output_fd) {
        // One open file description for both streams keeps them in write order.
        const int copy = ::fcntl(*command.output_fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            const int e = errno;
            return std::unexpected(ChildError{ChildError::Kind::OutputHandle, errno_text(e)});
        }
        *out_copy.out() = copy;
    } else {
        if (auto e = make_pipe(out)) return start_error(*e);
        if (auto e = make_pipe(err)) return start_error(*e);
    }
    if (command.input) {
        if (auto e = make_pipe(in)) return start_error(*e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (command.output_fd) {
        posix_spawn_file_actions_adddup2(&actions, out_copy.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, *command.output_fd, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    }
    if (command.input) posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (command.working_directory)
        posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
    // Nothing of the installer's but the three streams: a descriptor opened anywhere in the process
    // without close-on-exec (a library's, a listening socket) never reaches a child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Its own process group, so that a kill reaches whatever it starts; default signal
    // dispositions and an empty mask whatever the installer's threads use.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Running before the child is: a child that starts the watchdog's program after its own
    // start would run unlisted for as long as that takes.
    (void)child_watchdog::watchdog_pid();

    std::vector<std::string> argv_texts;
    argv_texts.push_back(command.program);
    for (const auto& a : command.args) argv_texts.push_back(a);
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(command);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (auto& entry : env_texts) wipe(entry);  // may hold a password given through the environment
    if (spawned != 0) return start_error(spawned);
    ChildGuard child(pid, command);
    out.write.reset();
    err.write.reset();
    in.read.reset();
    out_copy.reset();
    if (out.read.open()) ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    if (err.read.open()) ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
    const std::string_view input = command.input ? command.input->expose() : std::string_view();
    std::size_t fed = 0;
    if (in.write.open()) {
        ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
        feed(in.write, input, fed);
    }
    Fd exited = open_pidfd(pid);

    ChildOutput result;
    // Set when the limit has passed and the stop signal has gone out: the moment the group is
    // killed unless the program has ended by then.
    std::optional<Clock::time_point> kill_at;
    while (true) {
        const auto exit_seen = has_exited(pid);
        if (!exit_seen) return start_error(exit_seen.error());
        if (*exit_seen) {
            // Whatever the program wrote is in the pipes now; something it started and left
            // behind may hold them open, so take what is there and stop.
            if (out.read.open()) drain(out.read, result.stdout_bytes);
            if (err.read.open()) drain(err.read, result.stderr_bytes);
            break;
        }
        const bool reading = out.read.open() || err.read.open();
        // Without a pidfd the exit is only seen by polling: short slices then.
        std::optional<std::chrono::milliseconds> slice;
        if (!exited.open()) slice = std::chrono::milliseconds(reading || in.write.open() ? 100 : 2);
        if (deadline) {
            const auto now = Clock::now();
            if (!kill_at && now >= *deadline) {
                // Through the watchdog, which then neither asks again nor gives a new grace
                // when the installer ends before the group has stopped.
                child_watchdog::stop_group(pid, command.stop_signal, command.stop_grace);
                kill_at = now + command.stop_grace;
            }
            if (kill_at && now >= *kill_at) {
                child.kill_and_reap();
                return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
            }
            const auto next = kill_at ? *kill_at : *deadline;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
            slice = slice ? std::min(*slice, left) : left;
        }
        pollfd fds[4];
        nfds_t n = 0;
        if (out.read.open()) fds[n++] = pollfd{out.read.get(), POLLIN, 0};
        if (err.read.open()) fds[n++] = pollfd{err.read.get(), POLLIN, 0};
        if (in.write.open()) fds[n++] = pollfd{in.write.get(), POLLOUT, 0};
        if (exited.open()) fds[n++] = pollfd{exited.get(), POLLIN, 0};
        if (n == 0) {
            std::this_thread::sleep_for(*slice);
            continue;
        }
        const int ready = ::poll(fds, n, slice ? static_cast<int>(std::min<long long>(slice->count(), 1 << 30)) : -1);
        if (ready < 0 && errno != EINTR) {
            const int e = errno;
            return start_error(e);
        }
        if (ready > 0) {
            if (out.read.open()) drain(out.read, result.stdout_bytes);
            if (err.read.open()) drain(err.read, result.stderr_bytes);
            if (in.write.open()) feed(in.write, input, fed);
        }
    }
    if (kill_at) {
        // Stopped at the limit: what the program left running in its group goes with it.
        child.kill_and_reap();
        return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
    }
    const int status = child.reap();
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace installer_commons::util
