#include "util/child_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "util/log.h"
#include "util/ssh_mux.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET("installer_commons::util::child_watchdog")

namespace {

enum class Op : std::uint32_t { watch_group = 1, unwatch_group, remove_at_exit, keep_at_exit, end_ssh_masters_at_exit };

// One datagram of the socket; a file path fits sun_path's 108 bytes with room to spare.
struct Message {
    Op op;
    std::int32_t group;
    std::int32_t stop_signal;
    std::uint32_t grace_ms;
    char path[240];
};

constexpr std::size_t max_groups = 512;
constexpr std::size_t max_files = 64;
constexpr std::size_t max_master_folders = 16;

// Trivial records in zero-filled static storage: the watchdog touches no guarded static.
struct Group {
    pid_t id;
    int stop_signal;
    std::int64_t grace_ns;
    std::int64_t kill_at_ns;
    bool open;
};

Group groups[max_groups];
char files[max_files][sizeof(Message::path)];
char master_folders[max_master_folders][sizeof(Message::path)];

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

void end_listed_masters() {
    for (auto& folder : master_folders)
        if (folder[0] != '\0') (void)ssh_mux::end_masters_in(folder);
}

// The watchdog itself, in a process forked from a threaded one: only calls that are safe there
// (no allocation, no locks), and nothing inherited but its end of the socket.
[[noreturn]] void watchdog_main(int channel) {
    // Out of the installer's process group, so that a terminal's ^C or a kill of the group
    // reaches the installer and leaves the watchdog to clean up after it.
    ::setpgid(0, 0);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &ignore, nullptr);
    // Nothing of the installer stays open here: not its output pipes (a reader waiting for
    // their end must not wait for the watchdog), not the other children's pipes.
    if (channel != 3) {
        ::dup2(channel, 3);
        channel = 3;
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
        for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    if (::chdir("/") != 0) {
    }

    while (true) {
        Message m;
        const ssize_t n = ::recv(channel, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the installer has gone
        if (static_cast<std::size_t>(n) != sizeof m) continue;
        m.path[sizeof m.path - 1] = '\0';
        switch (m.op) {
            case Op::watch_group:
                for (auto& g : groups) {
                    if (g.open) continue;
                    g = Group{m.group, m.stop_signal, static_cast<std::int64_t>(m.grace_ms) * 1'000'000, 0, true};
                    break;
                }
                break;
            case Op::unwatch_group:
                for (auto& g : groups)
                    if (g.open && g.id == m.group) g.open = false;
                break;
            case Op::remove_at_exit:
                for (auto& f : files) {
                    if (f[0] != '\0') continue;
                    std::memcpy(f, m.path, sizeof m.path);
                    break;
                }
                break;
            case Op::keep_at_exit:
                for (auto& f : files)
                    if (std::strcmp(f, m.path) == 0) f[0] = '\0';
                for (auto& f : master_folders)
                    if (std::strcmp(f, m.path) == 0) f[0] = '\0';
                break;
            case Op::end_ssh_masters_at_exit:
                for (auto& f : master_folders) {
                    if (f[0] != '\0') continue;
                    std::memcpy(f, m.path, sizeof m.path);
                    break;
                }
                break;
        }
    }

    // Ask every group to stop, then wait for each until its grace has passed.
    const std::int64_t asked = now_ns();
    for (auto& g : groups) {
        if (!g.open) continue;
        if (::kill(-g.id, g.stop_signal) != 0 && errno == ESRCH) g.open = false;
        g.kill_at_ns = asked + g.grace_ns;
    }
    // The connection masters at once: they hold logged-in connections to the machines, and no
    // group's grace is theirs.
    end_listed_masters();
    while (true) {
        bool waiting = false;
        const std::int64_t now = now_ns();
        for (auto& g : groups) {
            if (!g.open) continue;
            if (group_gone(g.id)) {
                g.open = false;
            } else if (now >= g.kill_at_ns) {
                ::kill(-g.id, SIGKILL);
                g.open = false;
            } else {
                waiting = true;
            }
        }
        if (!waiting) break;
        const timespec slice{0, 20'000'000};
        ::nanosleep(&slice, nullptr);
    }
    // And any master that a program started while it was being stopped.
    end_listed_masters();
    // The folders last: their sockets served the programs just ended.
    for (auto& f : files) {
        if (f[0] == '\0') continue;
        ::unlink(f);
        char* slash = std::strrchr(f, '/');
        if (slash != nullptr && slash != f) {
            *slash = '\0';
            ::rmdir(f);
        }
    }
    ::_exit(0);
}

struct Connection {
    std::mutex mutex;
    bool tried = false;
    int fd = -1;
    pid_t pid = 0;
};

Connection& connection() {
    static Connection c;
    return c;
}

void warn_not_started(const char* cause) {
    QV_WARN("cannot start the child watchdog: {}; child programs may outlive the installer", cause);
}

// Starts the watchdog once (a second fork in between makes it nobody's child but init's, so no
// one has to reap it and no wait for "any child" of the installer ever meets it).
int socket_fd() {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.tried) return c.fd;
    c.tried = true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        warn_not_started(std::strerror(errno));
        return -1;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        warn_not_started(std::strerror(errno));
        ::close(ends[0]);
        ::close(ends[1]);
        return -1;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(ends[0]);
        ::close(report[0]);
        const pid_t watchdog = ::fork();
        if (watchdog == 0) {
            ::close(report[1]);
            watchdog_main(ends[1]);
        }
        if (watchdog > 0) {
            const std::int32_t id = watchdog;
            (void)!::write(report[1], &id, sizeof id);
        }
        ::_exit(watchdog > 0 ? 0 : 1);
    }
    const int fork_error = errno;
    ::close(ends[1]);
    ::close(report[1]);
    std::int32_t id = 0;
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        while (::read(report[0], &id, sizeof id) < 0 && errno == EINTR) {
        }
    }
    ::close(report[0]);
    if (middle < 0 || id <= 0) {
        warn_not_started(middle < 0 ? std::strerror(fork_error) : "its process could not be made");
        ::close(ends[0]);
        return -1;
    }
    c.fd = ends[0];
    c.pid = id;
    QV_DEBUG("child watchdog started as process {}", c.pid);
    return c.fd;
}

void send(const Message& m) {
    const int fd = socket_fd();
    if (fd < 0) return;
    while (::send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

Message message(Op op) {
    Message m;
    std::memset(&m, 0, sizeof m);
    m.op = op;
    return m;
}

bool set_path(Message& m, const std::filesystem::path& file) {
    std::error_code ignored;
    const std::string text = std::filesystem::absolute(file, ignored).string();
    if (text.size() >= sizeof m.path) return false;
    std::memcpy(m.path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

void watch_group(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Message m = message(Op::watch_group);
    m.group = group;
    m.stop_signal = stop_signal;
    m.grace_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(grace.count(), 0, UINT32_MAX));
    send(m);
}

void unwatch_group(pid_t group) {
    Message m = message(Op::unwatch_group);
    m.group = group;
    send(m);
}

void remove_at_exit(const std::filesystem::path& file) {
    Message m = message(Op::remove_at_exit);
    if (!set_path(m, file)) {
        QV_WARN("{} is too long a path for the child watchdog; it is not removed if the installer is killed",
                file.string());
        return;
    }
    send(m);
}

void end_ssh_masters_at_exit(const std::filesystem::path& folder) {
    Message m = message(Op::end_ssh_masters_at_exit);
    if (!set_path(m, folder)) {
        QV_WARN("{} is too long a path for the child watchdog; its ssh connections are not ended if the installer "
                "is killed",
                folder.string());
        return;
    }
    send(m);
}

void keep_at_exit(const std::filesystem::path& file) {
    Message m = message(Op::keep_at_exit);
    if (!set_path(m, file)) return;
    send(m);
}

pid_t watchdog_pid() {
    if (socket_fd() < 0) return 0;
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    return c.pid;
}

}  // namespace installer_commons::util::child_watchdog
