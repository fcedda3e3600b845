#include "util/child_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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
#include "util/child_watchdog_seams.h"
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

// A healthy watchdog takes each message at once; one that has taken none for this long (stopped,
// stuck) counts as lost, so that a send never holds up the installer for longer.
constexpr auto take_limit = std::chrono::seconds(2);
// How long a watchdog sent SIGKILL is waited for. It runs no instruction of its own once the
// signal is sent; the wait sees it leave.
constexpr auto end_wait = std::chrono::seconds(2);
// A watchdog that ends sooner after its start has not stayed. The first such end (or failed
// start) is mended at once; from the second in a row on, the next start waits, longer each time.
constexpr auto stay_time = std::chrono::seconds(5);
constexpr auto first_back_off = std::chrono::seconds(1);
constexpr auto longest_back_off = std::chrono::seconds(60);

struct WatchedGroup {
    pid_t id;
    int stop_signal;
    std::chrono::milliseconds grace;
    // Set once the group has been asked to stop: it is killed then unless it has ended.
    std::optional<Clock::time_point> kill_at;
};

struct ListedFile {
    std::string path;
    Op op;  // remove_with_folder_at_exit or remove_file_at_exit
};

// A folder an owner-only file of the program can be written to and run from.
struct Place {
    const char* name;
    std::filesystem::path folder;
};

// The connection, and this side's account of what the watchdog has been told (all under the
// mutex): a full table is known here, where the log is, and a watchdog started to replace one
// that has ended is handed the whole account.
struct Connection {
    std::mutex mutex;
    int fd = -1;
    pid_t pid = 0;
    // The watchdog's process, for the kill that makes sure it has ended; -1 where the kernel
    // gives none (the id is then used while the socket shows the watchdog alive).
    int pidfd = -1;
    Clock::time_point started_at;
    // One for each watchdog started; a watch for the end of an earlier one finds another here.
    std::uint64_t generation = 0;
    // The program file, read-only (a sealed memory file, or a removed file on disk), kept for
    // every later start.
    int image = -1;
    // Where the program file comes from: 0 memory, i the file place places[i - 1]. Each place is
    // given up for good once the kernel refused to run the program from it.
    std::size_t place = 0;
    bool places_known = false;
    std::vector<Place> places;
    // Why the places before `place` did not do, for the log.
    std::string refusals;
    bool said_place = false;
    // No place runs the program: it is not tried again.
    bool unstartable = false;
    // A place had no room for the file (a full disk): a later start tries every place again.
    bool place_full = false;
    // Failed starts and watchdogs that did not stay, in a row; no start before next_start.
    int setbacks = 0;
    std::optional<Clock::time_point> next_start;
    bool said_unwatched = false;
    // Connections of watchdogs that could not be killed: never closed, so that none of them
    // takes the installer for gone and stops its run.
    std::vector<int> kept_open;
    int failing_sends = 0, failing_send_error = 0;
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

// Once the children are said to be unwatched (the back-off), a failed start is no news.
void warn_not_started(const Connection& c, std::string_view cause) {
    if (c.said_unwatched) {
        QV_DEBUG("cannot start the child watchdog: {}", cause);
        return;
    }
    QV_WARN("cannot start the child watchdog: {}; child programs may outlive the installer", cause);
}

std::string errno_text(int error) { return std::strerror(error); }

// Through syscall(): Debian 12's <sys/pidfd.h> declares these without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int kill_by_pidfd(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

int ms_until(Clock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// Whether the other end of the socket has closed (its process has ended).
bool hung_up(int fd, Clock::time_point wait_until = {}) {
    while (true) {
        pollfd p{fd, POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, ms_until(wait_until));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    }
}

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

// A lack of descriptors or memory fails every place alike: the start is tried again later.
bool no_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The program as a sealed memory file, opened read-only: it runs from there in every layout
// (installed, build tree, tests) without a path to find. Asked with MFD_EXEC where the kernel
// knows it (a kernel before 6.3 refuses the flag). `cause` says why there is none, `error` is
// the error number of that.
int make_memory_image(std::string& cause, int& error) {
    int fd = ::memfd_create(program_name, MFD_CLOEXEC | MFD_ALLOW_SEALING | memfd_exec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(program_name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = errno;
        // vm.memfd_noexec at 2 refuses MFD_EXEC with EACCES.
        cause = error == EACCES ? "the kernel allows no executable memory file (vm.memfd_noexec): " + errno_text(error)
                                : "no memory file can be made: " + errno_text(error);
        return -1;
    }
    if (const int failed = write_program(fd); failed != 0) {
        ::close(fd);
        error = failed;
        cause = "its program file in memory cannot be written: " + errno_text(failed);
        return -1;
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = errno;
        cause = "its program file in memory cannot be sealed: " + errno_text(error);
        ::close(fd);
        return -1;
    }
    const int kept = read_only_copy("/proc/self/fd/" + std::to_string(fd));
    const int open_error = errno;
    ::close(fd);
    if (kept < 0) {
        error = open_error;
        cause = "its program file in memory cannot be opened again: " + errno_text(open_error);
    }
    return kept;
}

// The program as a file in an owner-only folder of `root`, opened read-only and removed with its
// folder at once: it runs from the open descriptor, and nothing of it is left on disk however
// the installer ends. For kernels that execute no memory file.
int make_file_image(const std::filesystem::path& root, std::string& cause, int& error) {
    auto folder = create_private_directory(root, std::string(program_name) + "-");
    if (!folder) {
        cause = "no folder can be made there: " + folder.error().message();
        return -1;
    }
    const std::filesystem::path file = *folder / program_name;
    int kept = -1;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    int failed = fd < 0 ? errno : write_program(fd);
    // Closed before it is opened again: a file open for writing cannot be executed.
    if (fd >= 0 && ::close(fd) != 0 && failed == 0) failed = errno;
    if (failed == 0) {
        kept = read_only_copy(file.string());
        if (kept < 0) failed = errno;
    }
    if (failed != 0) {
        error = failed;
        cause = "its program file cannot be written: " + errno_text(failed);
    }
    ::unlink(file.c_str());
    ::rmdir(folder->c_str());
    return kept;
}

// The folders an owner-only file of the program can be written to and run from, in the order
// they are tried: the temporary folder, the session's runtime folder, the home folder (where the
// state folder is by default). A hardened host mounts its temporary folders noexec.
std::vector<Place> file_places() {
    std::vector<Place> places{{"the temporary folder", temp_directory()}};
    for (const auto& [name, variable] : {std::pair{"the runtime folder", "XDG_RUNTIME_DIR"}, {"the home folder", "HOME"}}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || value[0] != '/') continue;
        const std::filesystem::path folder(value);
        if (std::none_of(places.begin(), places.end(), [&](const Place& p) { return p.folder == folder; }))
            places.push_back({name, folder});
    }
    return places;
}

std::string where(const Connection& c) {
    if (c.place == 0) return "in memory";
    const Place& p = c.places[c.place - 1];
    return std::string("in ") + p.name + " " + p.folder.string();
}

// The current place will not do, for `cause`: the next one is tried.
void refuse_place(Connection& c, std::string_view cause) {
    if (!c.refusals.empty()) c.refusals += "; ";
    c.refusals += "not " + where(c) + ": " + std::string(cause);
    ++c.place;
    c.said_place = false;
}

// The program file from the current place, or from the first later one that gives it; -1 (with
// a warning) when a lack of resources stopped it (tried again later) or no place is left (not
// tried again).
int next_image(Connection& c) {
    if (!c.places_known) {
        c.places = file_places();
        c.places_known = true;
    }
    while (c.place <= c.places.size()) {
        std::string cause;
        int error = 0;
        const int image =
            c.place == 0 ? make_memory_image(cause, error) : make_file_image(c.places[c.place - 1].folder, cause, error);
        if (image >= 0) return image;
        if (no_resources(error)) {
            warn_not_started(c, cause);
            return -1;
        }
        if (error == ENOSPC || error == EDQUOT) c.place_full = true;
        refuse_place(c, cause);
    }
    if (c.place_full) {
        warn_not_started(c, "it can run from no place now (" + c.refusals + ")");
        c.place = 0;
        c.refusals.clear();
        c.place_full = false;
        return -1;
    }
    c.unstartable = true;
    QV_WARN("cannot start the child watchdog: it can run from no place ({}); child programs may outlive the installer",
            c.refusals);
    return -1;
}

// Why the kernel refused to run the program from the current place (EACCES from the spawn).
std::string run_refusal(const Connection& c) {
    struct statvfs fs {};
    if (c.place > 0 && ::statvfs(c.places[c.place - 1].folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
        return "its file system is mounted noexec";
    return "the kernel does not execute it: " + errno_text(EACCES);
}

void watch_for_end(int fd, std::uint64_t generation, std::optional<Clock::time_point> stays_at);

// Starts the watchdog program with posix_spawn (no copy of this process's memory, not even
// for a moment): its end of the socket as descriptor 3, the program file as 4, /dev/null as
// 0 to 2, nothing else open, default signal handling, a session of its own and an empty
// environment. The program forks once and the first process leaves after sending the second
// one's id, which is the answer. A place the kernel refuses to run the program from (a memory
// file under vm.memfd_noexec, a folder mounted noexec) is left for the next one. False (with a
// warning) on any failure; the caller tries again at its next need.
bool start(Connection& c) {
    if (c.unstartable) return false;
    if (c.image < 0) c.image = next_image(c);
    if (c.image < 0) return false;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        warn_not_started(c, errno_text(errno));
        return false;
    }
    ends[1] = above_handed_over(ends[1]);
    if (ends[1] < 0) {
        warn_not_started(c, errno_text(errno));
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
    while (true) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawn_file_actions_adddup2(&actions, ends[1], protocol::channel_fd);
        posix_spawn_file_actions_adddup2(&actions, c.image, protocol::image_fd);
        posix_spawn_file_actions_addclosefrom_np(&actions, protocol::image_fd + 1);
        spawned = ::posix_spawn(&first, path.c_str(), &actions, &attr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != EACCES) break;
        refuse_place(c, run_refusal(c));
        ::close(c.image);
        c.image = next_image(c);
        if (c.image < 0) break;  // said so
    }
    posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        if (spawned != EACCES) warn_not_started(c, errno_text(spawned));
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
        warn_not_started(c, "its process could not be made");
        return false;
    }
    c.fd = ends[0];
    c.pid = hello.group;
    c.started_at = Clock::now();
    ++c.generation;
    // The process the id names now is the watchdog while its socket is open at its end.
    c.pidfd = open_pidfd(c.pid);
    if (c.pidfd >= 0 && hung_up(c.fd)) {
        ::close(c.pidfd);
        c.pidfd = -1;
    }
    QV_DEBUG("child watchdog started as process {}", c.pid);
    if (c.place > 0 && !c.said_place) {
        QV_INFO("the child watchdog runs from a file {} ({})", where(c), c.refusals);
        c.said_place = true;
    }
    // Its end is noticed at once, whether or not anything is sent to it later.
    const int watched = ::fcntl(c.fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1);
    if (watched < 0) {
        QV_WARN("cannot watch the child watchdog (process {}) for its end: {}", c.pid, errno_text(errno));
        return true;
    }
    std::optional<Clock::time_point> stays_at;
    if (c.setbacks > 0) stays_at = c.started_at + stay_time;
    try {
        std::thread(watch_for_end, watched, c.generation, stays_at).detach();
    } catch (const std::system_error& e) {
        ::close(watched);
        QV_WARN("cannot watch the child watchdog (process {}) for its end: {}", c.pid, e.what());
    }
    return true;
}

// A failed start, or a watchdog that ended soon after its start. The first in a row is mended
// at once; from the second on, the next start waits (1 s, then twice as long each time, up to a
// minute), and the log says once that child programs are not watched meanwhile.
void set_back(Connection& c, std::string_view what) {
    ++c.setbacks;
    if (c.setbacks < 2) return;
    const auto wait = std::min<std::chrono::seconds>(first_back_off * (1 << std::min(c.setbacks - 2, 6)), longest_back_off);
    c.next_start = Clock::now() + wait;
    if (c.said_unwatched) return;
    c.said_unwatched = true;
    QV_WARN("{}; child programs are not watched until one stays (the next start in {} s, then after longer waits)",
            what, wait.count());
}

enum class OwnDescriptor : bool { no, yes };

// Makes sure the connection's watchdog has ended, then closes the connection: SIGKILL (it runs
// none of its clean-up, which would stop the installer's live run) and a wait for its end. A
// watchdog that cannot be killed keeps its connection open, so it never takes the installer for
// gone. A descriptor that is no longer the connection's own is left alone.
void end_watchdog(Connection& c, OwnDescriptor own) {
    const auto deadline = Clock::now() + end_wait;
    bool ended = true;
    if (c.pidfd >= 0) {
        if (kill_by_pidfd(c.pidfd) == 0) {
            pollfd p{c.pidfd, POLLIN, 0};
            while (::poll(&p, 1, ms_until(deadline)) < 0 && errno == EINTR) {
            }
        } else {
            ended = errno == ESRCH;
        }
    } else if (own == OwnDescriptor::yes && c.fd >= 0 && !hung_up(c.fd)) {
        // Its socket is open at its end: the id is still the watchdog's.
        ended = ::kill(c.pid, SIGKILL) == 0 || errno == ESRCH;
        if (ended) (void)hung_up(c.fd, deadline);
    }
    if (own == OwnDescriptor::yes && c.fd >= 0) {
        if (ended) ::close(c.fd);
        else c.kept_open.push_back(c.fd);
    }
    if (c.pidfd >= 0) ::close(c.pidfd);
    c.fd = -1;
    c.pidfd = -1;
    c.pid = 0;
}

// The connection to the current watchdog is given up once it has ended (`what` says why, for
// the log); the caller starts a new one, at once or after the back-off.
void lost(Connection& c, std::string_view what, OwnDescriptor own = OwnDescriptor::yes) {
    const bool stayed = Clock::now() - c.started_at >= stay_time;
    end_watchdog(c, own);
    if (stayed) {
        c.setbacks = 0;
        c.next_start.reset();
    }
    if (c.setbacks == 0 && !c.said_unwatched) QV_WARN("{}", what);
    else QV_DEBUG("{}", what);
    if (!stayed) set_back(c, "the child watchdog keeps ending soon after its start");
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

// A new watchdog with the whole account, unless the back-off says not yet or no place runs one.
bool start_with_account(Connection& c) {
    if (c.unstartable || (c.next_start && Clock::now() < *c.next_start)) return false;
    if (!start(c)) {
        if (!c.unstartable) set_back(c, "starts of the child watchdog keep failing");
        return false;
    }
    hand_over_account(c);
    return c.fd >= 0;
}

std::string process_text(const Connection& c) { return "the child watchdog (process " + std::to_string(c.pid) + ")"; }

// One message to the running watchdog, never waiting long; false when it did not get it (the
// watchdog is then ended if need be, and the connection given up with a warning). A watchdog is
// known to be gone when its socket is closed at its end; one that takes no message for a while
// or whose socket fails otherwise may still run, and is killed before its connection goes.
bool deliver(Connection& c, const Message& m) {
    if (c.fd < 0) return false;
    const auto deadline = Clock::now() + take_limit;
    while (true) {
        int error = 0;
        if (c.failing_sends > 0) {
            --c.failing_sends;
            error = c.failing_send_error;
        } else {
            const ssize_t n = ::send(c.fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(sizeof m)) return true;
            error = n < 0 ? errno : EIO;
        }
        switch (error) {
            case EINTR:
                continue;
            case EPIPE:
            case ECONNRESET:
                lost(c, process_text(c) + " has ended; starting a new one");
                return false;
            case EAGAIN:
            case ENOBUFS:
            case ENOMEM:
                if (Clock::now() >= deadline) {
                    lost(c, process_text(c) + " has taken no message for " + std::to_string(take_limit.count()) +
                                " s; it is ended and a new one started");
                    return false;
                }
                if (error == EAGAIN) {
                    // Until it has taken some of what is queued (or has gone).
                    pollfd p{c.fd, POLLOUT, 0};
                    (void)::poll(&p, 1, ms_until(deadline));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            default:
                lost(c, "a message to " + process_text(c) + " failed (" + errno_text(error) +
                            "); it is ended and a new one started",
                     error == EBADF ? OwnDescriptor::no : OwnDescriptor::yes);
                return false;
        }
    }
}

// A watch whose descriptor was closed under it (by a fault elsewhere in the process) watches a
// new copy of the connection's, while that is still the one it watched.
int watch_again(std::uint64_t generation) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.generation != generation || c.fd < 0) return -1;
    QV_WARN("the watch for the end of {} lost its descriptor; it watches a new one", process_text(c));
    return ::fcntl(c.fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1);
}

// A watchdog that has stayed up since its start ends the back-off.
void stayed(std::uint64_t generation) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (c.generation != generation || c.fd < 0) return;
    c.setbacks = 0;
    c.next_start.reset();
    if (!c.said_unwatched) return;
    c.said_unwatched = false;
    QV_INFO("{} has stayed up; child programs are watched again", process_text(c));
}

// Watches one watchdog's socket for its hang-up, on a thread of its own that holds nothing but
// a copy of the socket: when the watchdog ends while it is still the current one, a new one is
// started with the whole account (after the back-off, when watchdogs keep ending). Only a
// hang-up means it has ended. With `stays_at`, whether it stays up until then is noted too.
void watch_for_end(int fd, std::uint64_t generation, std::optional<Clock::time_point> stays_at) {
    while (true) {
        pollfd p{fd, POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, stays_at ? ms_until(*stays_at) : -1);
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (ready == 0) {
            stays_at.reset();
            stayed(generation);
            continue;
        }
        if ((p.revents & POLLNVAL) != 0) {
            // Not this watch's descriptor any more: not closed here.
            fd = watch_again(generation);
            if (fd < 0) return;
            continue;
        }
        if ((p.revents & (POLLHUP | POLLRDHUP)) != 0) break;
        if ((p.revents & POLLERR) != 0) {
            // A pending socket error alone: read (which clears it), and watched on.
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ::close(fd);
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    if (c.generation != generation || c.fd < 0) return;
    lost(c, process_text(c) + " has ended; starting a new one");
    if (!c.next_start) {
        (void)start_with_account(c);
        return;
    }
    // Its replacement after the back-off, unless a need of the installer has started one.
    const auto at = *c.next_start;
    lock.unlock();
    std::this_thread::sleep_until(at);
    lock.lock();
    if (c.generation == generation && c.fd < 0) (void)start_with_account(c);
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

void remove_with_folder_at_exit(const std::filesystem::path& file) { list_file(file, Op::remove_with_folder_at_exit); }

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
    if (c.place == 0) {
        c.refusals = "not in memory: a test asked for a file";
        c.place = 1;
        c.said_place = false;
    }
    if (c.image >= 0) ::close(c.image);
    c.image = -1;
}

void fail_sends_for_tests(int error, int count) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    c.failing_send_error = error;
    c.failing_sends = count;
}

}  // namespace installer_commons::util::child_watchdog
