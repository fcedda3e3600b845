#include "util/child_watchdog.h"

#include <fcntl.h>
#include <poll.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/child_watchdog_program.h"
#include "util/child_watchdog_protocol.h"
#include "util/log.h"
#include "util/private_dir.h"
#include "util/temp_file.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET("installer_commons::util::child_watchdog")

namespace {

using protocol::Message;
using protocol::Op;
using protocol::program_name;
using Clock = std::chrono::steady_clock;

// MFD_EXEC (Linux 6.3), which older headers lack: a memory file that may be executed whatever
// vm.memfd_noexec says, where the kernel allows that at all.
constexpr unsigned int memfd_exec = 0x0010U;

struct WatchedGroup {
    pid_t id;
    int stop_signal;
    std::chrono::milliseconds grace;
    // Set once the group has been asked to stop: it is killed then unless it has ended.
    std::optional<Clock::time_point> kill_at;
};

struct ListedFile {
    std::string path;
    Op op;  // remove_at_exit (with its folder) or remove_file_at_exit
};

// The connection, and this side's account of what the watchdog has been told (all under the
// mutex): a full table is known here, where the log is, and a watchdog started to replace one
// that has ended is handed the whole account.
struct Connection {
    std::mutex mutex;
    int fd = -1;
    pid_t pid = 0;
    // One for each watchdog started; a watch for the end of an earlier one finds another here.
    std::uint64_t generation = 0;
    // The program file, read-only (a sealed memory file, or a removed file on disk), kept for
    // every later start.
    int image = -1;
    // Started from a file on disk: asked by a test, or once the kernel refused the memory file.
    bool from_file = false;
    std::vector<WatchedGroup> groups;
    std::vector<ListedFile> files;
    std::vector<std::string> master_folders;
};

// Never destroyed: the thread that watches for the watchdog's end may wake while the process
// leaves.
Connection& connection() {
    static Connection* c = new Connection;
    return *c;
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

// The whole program into `fd`; the error number when a write failed.
int write_program(int fd) {
    const std::string_view image = program_image();
    std::size_t written = 0;
    while (written < image.size()) {
        const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// `path` opened again read-only, above the descriptors the start hands over (no writable
// descriptor may stay open on a file that is executed); -1 with errno set.
int read_only_copy(const std::string& path) {
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_only < 0) return -1;
    return above_handed_over(read_only);
}

enum class ImageError { none, no_resources, not_executable };

// The program as a sealed memory file, opened read-only: it runs from there in every layout
// (installed, build tree, tests) without a path to find. Asked with MFD_EXEC where the kernel
// knows it (a kernel before 6.3 refuses the flag). `cause` says why there is none.
int make_memory_image(std::string& cause, ImageError& error) {
    int fd = ::memfd_create(program_name, MFD_CLOEXEC | MFD_ALLOW_SEALING | memfd_exec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(program_name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        // vm.memfd_noexec at 2 refuses MFD_EXEC with EACCES; too few descriptors or too little
        // memory would fail a file on disk as well.
        error = errno == EMFILE || errno == ENFILE || errno == ENOMEM ? ImageError::no_resources
                                                                      : ImageError::not_executable;
        cause = "its program file in memory: " + errno_text(errno);
        return -1;
    }
    if (const int failed = write_program(fd); failed != 0) {
        ::close(fd);
        error = failed == ENOSPC || failed == ENOMEM ? ImageError::no_resources : ImageError::not_executable;
        cause = "its program file in memory: " + errno_text(failed);
        return -1;
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        cause = "sealing its program file in memory: " + errno_text(errno);
        ::close(fd);
        error = ImageError::not_executable;
        return -1;
    }
    const int kept = read_only_copy("/proc/self/fd/" + std::to_string(fd));
    const int open_error = errno;
    ::close(fd);
    if (kept < 0) {
        cause = "its program file in memory: " + errno_text(open_error);
        error = open_error == EMFILE || open_error == ENFILE ? ImageError::no_resources : ImageError::not_executable;
    }
    return kept;
}

// The program as a file in an owner-only folder of the temporary directory, opened read-only
// and removed with its folder at once: it runs from the open descriptor, and nothing of it is
// left on disk however the installer ends. For kernels that execute no memory file.
int make_file_image(std::string& cause) {
    auto folder = create_private_directory(temp_directory(), std::string(program_name) + "-");
    if (!folder) {
        cause = "a folder for its program file: " + folder.error().message();
        return -1;
    }
    const std::filesystem::path file = *folder / program_name;
    int kept = -1;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) {
        cause = "its program file " + file.string() + ": " + errno_text(errno);
    } else {
        const int failed = write_program(fd);
        // Closed before it is opened again: a file open for writing cannot be executed.
        if (::close(fd) != 0 && failed == 0) {
            cause = "its program file " + file.string() + ": " + errno_text(errno);
        } else if (failed != 0) {
            cause = "its program file " + file.string() + ": " + errno_text(failed);
        } else {
            kept = read_only_copy(file.string());
            if (kept < 0) cause = "its program file " + file.string() + ": " + errno_text(errno);
        }
    }
    ::unlink(file.c_str());
    ::rmdir(folder->c_str());
    return kept;
}

int make_file_image_or_warn(std::string_view why) {
    std::string cause;
    const int image = make_file_image(cause);
    if (image < 0) {
        warn_not_started(std::string(why) + "; " + cause);
        return -1;
    }
    QV_INFO("{}; the child watchdog starts from a file instead", why);
    return image;
}

int make_program_image(const Connection& c) {
    if (c.from_file) return make_file_image_or_warn("the program file in memory is not used");
    std::string cause;
    ImageError error = ImageError::none;
    const int image = make_memory_image(cause, error);
    if (image >= 0) return image;
    if (error == ImageError::no_resources) {
        warn_not_started(cause);
        return -1;
    }
    return make_file_image_or_warn("no executable program file in memory can be had (" + cause + ")");
}

void watch_for_end(int fd, std::uint64_t generation);

// Starts the watchdog program with posix_spawn (no copy of this process's memory, not even
// for a moment): its end of the socket as descriptor 3, the program file as 4, /dev/null as
// 0 to 2, nothing else open, default signal handling, a session of its own and an empty
// environment. The program forks once and the first process leaves after sending the second
// one's id, which is the answer. A memory file the kernel refuses to execute (vm.memfd_noexec)
// is replaced by a file on disk once. False (with a warning) on any failure; the caller tries
// again at its next need.
bool start(Connection& c) {
    if (c.image < 0) c.image = make_program_image(c);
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
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // The child's own /proc/self/fd/4: the file action put the program file there.
    const std::string path = "/proc/self/fd/" + std::to_string(protocol::image_fd);
    std::string name = program_name;
    char* argv[] = {name.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t first = -1;
    int spawned = 0;
    for (bool retried = false;; retried = true) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawn_file_actions_adddup2(&actions, ends[1], protocol::channel_fd);
        posix_spawn_file_actions_adddup2(&actions, c.image, protocol::image_fd);
        posix_spawn_file_actions_addclosefrom_np(&actions, protocol::image_fd + 1);
        spawned = ::posix_spawn(&first, path.c_str(), &actions, &attr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        // A memory file made without MFD_EXEC on a kernel with vm.memfd_noexec at 1.
        if (retried || spawned != EACCES || c.from_file) break;
        const int file = make_file_image_or_warn("the kernel does not execute the program file in memory (" +
                                                 errno_text(spawned) + ")");
        if (file < 0) break;
        ::close(c.image);
        c.image = file;
        c.from_file = true;
    }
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
    ++c.generation;
    QV_DEBUG("child watchdog started as process {}", c.pid);
    // Its end is noticed at once, whether or not anything is sent to it later.
    const int watched = ::fcntl(c.fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1);
    if (watched < 0) {
        QV_WARN("cannot watch the child watchdog (process {}) for its end: {}", c.pid, errno_text(errno));
        return true;
    }
    try {
        std::thread(watch_for_end, watched, c.generation).detach();
    } catch (const std::system_error& e) {
        ::close(watched);
        QV_WARN("cannot watch the child watchdog (process {}) for its end: {}", c.pid, e.what());
    }
    return true;
}

// The connection to a watchdog that has ended (or cannot be reached) is given up, with a
// warning; the caller starts a new one.
void lost(Connection& c, std::string_view how) {
    QV_WARN("the child watchdog (process {}) has ended{}; starting a new one", c.pid, how);
    // Its watch wakes too, and finds another generation.
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    c.pid = 0;
}

bool deliver(Connection& c, const Message& m);

Message message(Op op) {
    Message m;
    std::memset(&m, 0, sizeof m);
    m.op = op;
    return m;
}

std::uint32_t grace_ms(std::chrono::milliseconds grace) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(grace.count(), 0, UINT32_MAX));
}

Message group_message(Op op, pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Message m = message(op);
    m.group = group;
    m.stop_signal = stop_signal;
    m.grace_ms = grace_ms(grace);
    return m;
}

Message path_message(Op op, const std::string& path) {
    Message m = message(op);
    std::memcpy(m.path, path.c_str(), std::min(path.size() + 1, sizeof m.path - 1));
    return m;
}

// The whole account to a watchdog just started: each group with its stop signal and grace (a
// group already asked to stop with what is left of its grace), the files, the control folders.
void hand_over_account(Connection& c) {
    const auto now = Clock::now();
    for (const auto& g : c.groups) {
        if (!deliver(c, group_message(Op::watch_group, g.id, g.stop_signal, g.grace))) return;
        if (!g.kill_at) continue;
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(*g.kill_at - now),
                                   std::chrono::milliseconds(0));
        if (!deliver(c, group_message(Op::stopping_group, g.id, g.stop_signal, left))) return;
    }
    for (const auto& f : c.files)
        if (!deliver(c, path_message(f.op, f.path))) return;
    for (const auto& folder : c.master_folders)
        if (!deliver(c, path_message(Op::end_ssh_masters_at_exit, folder))) return;
}

bool start_with_account(Connection& c) {
    if (!start(c)) return false;
    hand_over_account(c);
    return c.fd >= 0;
}

// One message to the running watchdog; false when it did not get it (the connection is then
// given up with a warning).
bool deliver(Connection& c, const Message& m) {
    if (c.fd < 0) return false;
    ssize_t n = -1;
    do n = ::send(c.fd, &m, sizeof m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    lost(c, " (a message to it failed: " + errno_text(n < 0 ? errno : EIO) + ")");
    return false;
}

// Watches one watchdog's socket for its hang-up, on a thread of its own that holds nothing but
// a copy of the socket: when the watchdog ends while it is still the current one, a new one is
// started with the whole account.
void watch_for_end(int fd, std::uint64_t generation) {
    while (true) {
        pollfd p{fd, POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) break;
    }
    ::close(fd);
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.generation != generation || c.fd < 0) return;
    lost(c, "");
    (void)start_with_account(c);
}

enum class StartIfNone : bool { no, yes };

// Tells the watchdog what the account already says. When none is running (or it did not get
// the message), a new one is started, with the whole account, if `start_if_none` or it had one.
// True when a watchdog holds the message.
bool tell(Connection& c, const Message& m, StartIfNone start_if_none) {
    if (c.fd < 0) return start_if_none == StartIfNone::yes && start_with_account(c);
    if (deliver(c, m)) return true;
    return start_with_account(c);
}

// The socket, starting the watchdog when it is not running; -1 when it cannot be started.
int running(Connection& c) {
    if (c.fd < 0) (void)start_with_account(c);
    return c.fd;
}

std::optional<std::string> absolute_path(const std::filesystem::path& file) {
    std::error_code ignored;
    std::string text = std::filesystem::absolute(file, ignored).string();
    if (text.size() >= sizeof(Message::path)) return std::nullopt;
    return text;
}

void list_file(const std::filesystem::path& file, Op op) {
    const auto path = absolute_path(file);
    if (!path) {
        QV_WARN("{} is too long a path for the child watchdog; it is not removed if the installer is killed",
                file.string());
        return;
    }
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.files.size() >= protocol::max_files) {
        QV_WARN("the child watchdog's table of {} files is full: {} is not removed if the installer is killed",
                protocol::max_files, *path);
        return;
    }
    c.files.push_back({*path, op});
    (void)tell(c, path_message(op, *path), StartIfNone::yes);
}

}  // namespace

void watch_group(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.groups.size() >= protocol::max_groups) {
        QV_WARN("the child watchdog's table of {} process groups is full: process group {} is not stopped if the "
                "installer is killed",
                protocol::max_groups, group);
        return;
    }
    c.groups.push_back({group, stop_signal, grace, std::nullopt});
    (void)tell(c, group_message(Op::watch_group, group, stop_signal, grace), StartIfNone::yes);
}

void unwatch_group(pid_t group) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    const auto listed = std::find_if(c.groups.begin(), c.groups.end(), [&](const auto& g) { return g.id == group; });
    if (listed == c.groups.end()) return;
    c.groups.erase(listed);
    (void)tell(c, group_message(Op::unwatch_group, group, 0, {}), StartIfNone::no);
}

void stop_group(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Connection& c = connection();
    {
        std::lock_guard lock(c.mutex);
        const auto listed =
            std::find_if(c.groups.begin(), c.groups.end(), [&](const auto& g) { return g.id == group; });
        if (listed != c.groups.end()) {
            if (listed->kill_at) return;  // asked once already
            listed->stop_signal = stop_signal;
            listed->kill_at = Clock::now() + grace;
            // A watchdog that was not running or did not get the message has the group as
            // asked, from the account: the signal is sent here.
            if (c.fd >= 0 && deliver(c, group_message(Op::stop_group, group, stop_signal, grace))) return;
            (void)running(c);
        }
    }
    ::kill(-group, stop_signal);
}

void remove_at_exit(const std::filesystem::path& file) { list_file(file, Op::remove_at_exit); }

void remove_file_at_exit(const std::filesystem::path& file) { list_file(file, Op::remove_file_at_exit); }

void end_ssh_masters_at_exit(const std::filesystem::path& folder) {
    const auto path = absolute_path(folder);
    if (!path) {
        QV_WARN("{} is too long a path for the child watchdog; its ssh connections are not ended if the installer "
                "is killed",
                folder.string());
        return;
    }
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.master_folders.size() >= protocol::max_master_folders) {
        QV_WARN("the child watchdog's table of {} ssh control folders is full: the connections of {} are not ended "
                "if the installer is killed",
                protocol::max_master_folders, *path);
        return;
    }
    c.master_folders.push_back(*path);
    (void)tell(c, path_message(Op::end_ssh_masters_at_exit, *path), StartIfNone::yes);
}

void keep_at_exit(const std::filesystem::path& file) {
    const auto path = absolute_path(file);
    if (!path) return;
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    const auto files_before = c.files.size(), folders_before = c.master_folders.size();
    std::erase_if(c.files, [&](const ListedFile& f) { return f.path == *path; });
    std::erase(c.master_folders, *path);
    if (c.files.size() != files_before || c.master_folders.size() != folders_before)
        (void)tell(c, path_message(Op::keep_at_exit, *path), StartIfNone::no);
}

pid_t watchdog_pid() {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    return running(c) < 0 ? 0 : c.pid;
}

void start_from_a_file_for_tests() {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    c.from_file = true;
    if (c.image >= 0) ::close(c.image);
    c.image = -1;
}

}  // namespace installer_commons::util::child_watchdog
