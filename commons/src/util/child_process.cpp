#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

// Reaps the child on every way out: a child still running is killed with its group.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) kill_and_reap();
    }
    pid_t pid() const { return pid_; }
    void reaped() { pid_ = -1; }
    void kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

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

}  // namespace

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command) {
    const auto start_error = [](int error) {
        return std::unexpected(ChildError{ChildError::Kind::Start, errno_text(error)});
    };
    const std::optional<Clock::time_point> deadline =
        command.time_limit ? std::optional(Clock::now() + *command.time_limit) : std::nullopt;

    Pipe out, err;
    if (auto e = make_pipe(out)) return start_error(*e);
    if (auto e = make_pipe(err)) return start_error(*e);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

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
    if (spawned != 0) return start_error(spawned);
    ChildGuard child(pid);
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    ChildOutput result;
    std::optional<int> status;
    while (true) {
        if (!status) {
            int s = 0;
            const pid_t r = ::waitpid(pid, &s, WNOHANG);
            if (r == pid) status = s;
            else if (r < 0 && errno != EINTR) {
                const int e = errno;
                return start_error(e);
            }
        }
        if (status) {
            // Whatever the program wrote is in the pipes now; something it started and left
            // behind may hold them open, so take what is there and stop.
            if (out.read.open()) drain(out.read, result.stdout_bytes);
            if (err.read.open()) drain(err.read, result.stderr_bytes);
            break;
        }
        auto slice = std::chrono::milliseconds(out.read.open() || err.read.open() ? 100 : 2);
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) {
                child.kill_and_reap();
                return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
            }
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        if (out.read.open() || err.read.open()) {
            pollfd fds[2];
            nfds_t n = 0;
            if (out.read.open()) fds[n++] = pollfd{out.read.get(), POLLIN, 0};
            if (err.read.open()) fds[n++] = pollfd{err.read.get(), POLLIN, 0};
            const int ready = ::poll(fds, n, static_cast<int>(slice.count()));
            if (ready < 0 && errno != EINTR) {
                const int e = errno;
                return start_error(e);
            }
            if (ready > 0) {
                if (out.read.open()) drain(out.read, result.stdout_bytes);
                if (err.read.open()) drain(err.read, result.stderr_bytes);
            }
        } else {
            std::this_thread::sleep_for(slice);
        }
    }
    child.reaped();
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    return result;
}

}  // namespace installer_commons::util
