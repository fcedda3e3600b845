#include "util/child_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/child_watchdog_program.h"
#include "util/child_watchdog_protocol.h"
#include "util/log.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET("installer_commons::util::child_watchdog")

namespace {

using protocol::Message;
using protocol::Op;

// What `ps` shows for the watchdog, and the name of its program file in memory.
constexpr const char* program_name = "quorvane-installer-watchdog";

// The connection, and this side's account of the watchdog's tables (the same messages in the
// same order, all under the mutex), so that a full table is known here, where the log is.
struct Connection {
    std::mutex mutex;
    int fd = -1;
    pid_t pid = 0;
    // The program file, read-only and sealed, kept for a start that has to be tried again.
    int image = -1;
    std::vector<pid_t> groups;
    std::vector<std::string> files;
    std::vector<std::string> master_folders;
};

Connection& connection() {
    static Connection c;
    return c;
}

void warn_not_started(std::string_view cause) {
    QV_WARN("cannot start the child watchdog: {}; child programs may outlive the installer", cause);
}

std::string errno_text(int error) { return std::strerror(error); }

// The descriptor moved above the ones the watchdog starts with (closed either way); -1 when
// there is no such descriptor to be had.
int above_handed_over(int fd) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return high;
}

// The program as a sealed file in memory, opened read-only: it runs from there in every layout
// (installed, build tree, tests) without a path to find. -1 with a warning when it cannot be
// made.
int make_program_image() {
    const int fd = ::memfd_create(program_name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        warn_not_started("its program file: " + errno_text(errno));
        return -1;
    }
    const std::string_view image = program_image();
    std::size_t written = 0;
    while (written < image.size()) {
        const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            warn_not_started("its program file: " + errno_text(n < 0 ? errno : EIO));
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // No writable descriptor stays open on a file that is executed; and the one kept is above
    // the descriptors the start hands over, so that no file action overwrites it.
    const int read_only = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    const int open_error = errno;
    ::close(fd);
    if (read_only < 0) {
        warn_not_started("its program file: " + errno_text(open_error));
        return -1;
    }
    const int kept = above_handed_over(read_only);
    if (kept < 0) warn_not_started("its program file: " + errno_text(errno));
    return kept;
}

// Starts the watchdog program with posix_spawn (no copy of this process's memory, not even
// for a moment): its end of the socket as descriptor 3, the program file as 4, /dev/null as
// 0 to 2, nothing else open, default signal handling, a session of its own and an empty
// environment. The program forks once and the first process leaves after sending the second
// one's id, which is the answer. False (with a warning) on any failure; the caller tries again
// at its next need.
bool start(Connection& c) {
    if (c.image < 0) c.image = make_program_image();
    if (c.image < 0) return false;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        warn_not_started(errno_text(errno));
        return false;
    }
    ends[1] = above_handed_over(ends[1]);
    if (ends[1] < 0) {
        warn_not_started(errno_text(errno));
        ::close(ends[0]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_adddup2(&actions, ends[1], protocol::channel_fd);
    posix_spawn_file_actions_adddup2(&actions, c.image, protocol::image_fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, protocol::image_fd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // The child's own /proc/self/fd/4: the file action above put the program file there.
    const std::string path = "/proc/self/fd/" + std::to_string(protocol::image_fd);
    std::string name = program_name;
    char* argv[] = {name.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t first = -1;
    const int spawned = ::posix_spawn(&first, path.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        warn_not_started(errno_text(spawned));
        return false;
    }
    // Its id is in the socket once the first process has ended (whoever reaped it).
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    Message hello{};
    ssize_t n = -1;
    do n = ::recv(ends[0], &hello, sizeof hello, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof hello) || hello.op != Op::started || hello.group <= 0) {
        ::close(ends[0]);
        warn_not_started("its process could not be made");
        return false;
    }
    c.fd = ends[0];
    c.pid = hello.group;
    QV_DEBUG("child watchdog started as process {}", c.pid);
    return true;
}

// The socket, starting the watchdog when it is not running; -1 when it cannot be started.
int running(Connection& c) {
    if (c.fd < 0) (void)start(c);
    return c.fd;
}

bool send(Connection& c, const Message& m) {
    if (running(c) < 0) return false;
    ssize_t n = -1;
    do n = ::send(c.fd, &m, sizeof m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof m);
}

Message message(Op op) {
    Message m;
    std::memset(&m, 0, sizeof m);
    m.op = op;
    return m;
}

Message group_message(Op op, pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Message m = message(op);
    m.group = group;
    m.stop_signal = stop_signal;
    m.grace_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(grace.count(), 0, UINT32_MAX));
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
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (running(c) < 0) return;
    if (c.groups.size() >= protocol::max_groups) {
        QV_WARN("the child watchdog's table of {} process groups is full: process group {} is not stopped if the "
                "installer is killed",
                protocol::max_groups, group);
        return;
    }
    if (send(c, group_message(Op::watch_group, group, stop_signal, grace))) c.groups.push_back(group);
}

void unwatch_group(pid_t group) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    const auto listed = std::find(c.groups.begin(), c.groups.end(), group);
    if (listed == c.groups.end()) return;
    c.groups.erase(listed);
    (void)send(c, group_message(Op::unwatch_group, group, 0, {}));
}

void stop_group(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Connection& c = connection();
    {
        std::lock_guard lock(c.mutex);
        const bool listed = std::find(c.groups.begin(), c.groups.end(), group) != c.groups.end();
        if (listed && send(c, group_message(Op::stop_group, group, stop_signal, grace))) return;
    }
    ::kill(-group, stop_signal);
}

void remove_at_exit(const std::filesystem::path& file) {
    Message m = message(Op::remove_at_exit);
    if (!set_path(m, file)) {
        QV_WARN("{} is too long a path for the child watchdog; it is not removed if the installer is killed",
                file.string());
        return;
    }
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (running(c) < 0) return;
    if (c.files.size() >= protocol::max_files) {
        QV_WARN("the child watchdog's table of {} files is full: {} is not removed if the installer is killed",
                protocol::max_files, m.path);
        return;
    }
    if (send(c, m)) c.files.emplace_back(m.path);
}

void end_ssh_masters_at_exit(const std::filesystem::path& folder) {
    Message m = message(Op::end_ssh_masters_at_exit);
    if (!set_path(m, folder)) {
        QV_WARN("{} is too long a path for the child watchdog; its ssh connections are not ended if the installer "
                "is killed",
                folder.string());
        return;
    }
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (running(c) < 0) return;
    if (c.master_folders.size() >= protocol::max_master_folders) {
        QV_WARN("the child watchdog's table of {} ssh control folders is full: the connections of {} are not ended "
                "if the installer is killed",
                protocol::max_master_folders, m.path);
        return;
    }
    if (send(c, m)) c.master_folders.emplace_back(m.path);
}

void keep_at_exit(const std::filesystem::path& file) {
    Message m = message(Op::keep_at_exit);
    if (!set_path(m, file)) return;
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    bool listed = false;
    for (auto* list : {&c.files, &c.master_folders}) {
        const auto kept = std::remove(list->begin(), list->end(), std::string(m.path));
        listed = listed || kept != list->end();
        list->erase(kept, list->end());
    }
    if (listed) (void)send(c, m);
}

pid_t watchdog_pid() {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    return running(c) < 0 ? 0 : c.pid;
}

}  // namespace installer_commons::util::child_watchdog
