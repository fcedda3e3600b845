#include "util/child_watchdog_image.h"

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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/child_watchdog_hooks.h"
#include "util/child_watchdog_program.h"
#include "util/child_watchdog_protocol.h"
#include "util/log.h"
#include "util/private_dir.h"
#include "util/temp_file.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET(log_target)

namespace {

using protocol::Message;
using protocol::Op;
using protocol::program_name;

// MFD_EXEC (Linux 6.3), which older headers lack: a memory file that may be executed whatever
// vm.memfd_noexec says, where the kernel allows that at all.
constexpr unsigned int memfd_exec = 0x0010U;

using Clock = std::chrono::steady_clock;

// How long a watchdog sent SIGKILL is waited for. It runs no instruction of its own once the
// signal is sent; the wait sees it leave.
constexpr auto end_wait = std::chrono::seconds(2);

int ms_until(Clock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// How long a start waits in all, from its spawn on, for its first process to reach its exec, for
// the watchdog's first answer (its id) and for that process to leave after it: a process stopped
// or frozen with its group is given up then, not waited for.
constexpr auto answer_limit = std::chrono::seconds(10);

// Whether `fd` is readable (or hung up) by `deadline`.
bool readable_by(int fd, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// Reaps this process's child `pid` once it has left, or by `deadline` kills it first (SIGKILL,
// which a stopped process does not hold up either). `pidfd` is the child's, or -1.
void reap_by(pid_t pid, int pidfd, Clock::time_point deadline) {
    bool exited = false;
    if (pidfd >= 0) {
        exited = readable_by(pidfd, deadline);
    } else {
        siginfo_t info{};
        while (!exited && Clock::now() < deadline) {
            info.si_pid = 0;
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
            exited = info.si_pid == pid;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Not reaped yet: the id is still the child's.
    if (!exited) ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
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

// The open file `fd` opened again read-only through /proc, above the descriptors the start hands
// over (no writable descriptor may stay open on a file that is executed); -1 with errno set.
int read_only_copy(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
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
    const int kept = read_only_copy(fd);
    const int open_error = errno;
    ::close(fd);
    if (kept < 0) {
        error = open_error;
        cause = "its program file in memory cannot be opened again: " + errno_text(open_error);
    }
    return kept;
}

// Written into `fd` (open for writing), then opened again read-only and the writable descriptor
// closed: a file open for writing cannot be executed. -1 with `error` set on a failure.
int finish_file(int fd, int& error) {
    int failed = write_program(fd);
    int kept = -1;
    if (failed == 0) {
        kept = read_only_copy(fd);
        if (kept < 0) failed = errno;
    }
    if (::close(fd) != 0 && failed == 0) failed = errno;
    if (failed != 0) {
        if (kept >= 0) ::close(kept);
        error = failed;
        return -1;
    }
    return kept;
}

// The program as an owner-only file of `root` that never has a name (O_TMPFILE): it runs from
// the open descriptor, and nothing of it is on disk however the installer ends. A file system
// without such files (some network ones) gets a named file in an owner-only folder instead,
// removed with its folder as soon as it is open. For kernels that execute no memory file.
int make_file_image(const std::filesystem::path& root, std::string& cause, int& error) {
    const int unnamed = ::open(root.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
    if (unnamed >= 0) {
        const int kept = finish_file(unnamed, error);
        if (kept < 0) cause = "its program file cannot be written: " + errno_text(error);
        return kept;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = errno;
        cause = "its program file cannot be written: " + errno_text(error);
        return -1;
    }
    auto folder = create_private_directory(root, std::string(program_name) + "-");
    if (!folder) {
        cause = "no folder can be made there: " + folder.error().message();
        return -1;
    }
    const std::filesystem::path file = *folder / program_name;
    int kept = -1;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) error = errno;
    else kept = finish_file(fd, error);
    if (kept < 0) cause = "its program file cannot be written: " + errno_text(error);
    ::unlink(file.c_str());
    ::rmdir(folder->c_str());
    return kept;
}

// One posix_spawn of the watchdog program, run on a thread of its own: posix_spawn returns only
// once its child has reached its exec, and a first process stopped or held before that would keep
// the caller there without end. Everything the spawn reads is the job's own, so that a spawn given
// up on never reads what the caller has freed.
struct SpawnJob {
    std::string path = "/proc/self/fd/" + std::to_string(protocol::image_fd);
    std::string name = program_name, stay_text = protocol::stay_argument;
    char* argv[3] = {};
    char* envp[1] = {nullptr};
    std::string held;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    std::mutex mutex;
    std::condition_variable finished;
    pid_t tid = 0;
    bool done = false;
    // The caller has gone on without it: a child spawned after all is killed and reaped here.
    bool given_up = false;
    pid_t pid = -1;
    int result = 0;

    // `channel` and `image` are put at the descriptors the program starts with; the child's own
    // /proc/self/fd/4 is then the program file.
    SpawnJob(StayChild stay, int channel, int image, std::string held_path) : held(std::move(held_path)) {
        argv[0] = name.data();
        argv[1] = stay == StayChild::yes ? stay_text.data() : nullptr;
        posix_spawnattr_init(&attr);
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attr, &mask);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_init(&actions);
        if (!held.empty()) posix_spawn_file_actions_addopen(&actions, protocol::image_fd + 1, held.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawn_file_actions_adddup2(&actions, channel, protocol::channel_fd);
        posix_spawn_file_actions_adddup2(&actions, image, protocol::image_fd);
        posix_spawn_file_actions_addclosefrom_np(&actions, protocol::image_fd + 1);
    }
    SpawnJob(const SpawnJob&) = delete;
    SpawnJob& operator=(const SpawnJob&) = delete;
    ~SpawnJob() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The children of this process's thread `tid`, from /proc.
std::vector<pid_t> children_of_thread(pid_t tid) {
    std::vector<pid_t> children;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/children";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return children;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return children;
    text[n] = '\0';
    for (char* at = text; *at != '\0';) {
        char* end = nullptr;
        const long pid = std::strtol(at, &end, 10);
        if (end == at) break;
        if (pid > 0) children.push_back(static_cast<pid_t>(pid));
        at = end;
    }
    return children;
}

// Waits for the child `pid`, which has ended or been sent SIGKILL.
void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// posix_spawn of the program with a limit: 0 with the child's id, the spawn's error number, or
// ETIMEDOUT when its first process has not reached its exec by `deadline` (it is killed, stopped or
// not, and reaped; a spawn that does not end even then is left to its thread, which kills and
// reaps what it started).
int spawn_by(const std::shared_ptr<SpawnJob>& job, Clock::time_point deadline, pid_t& pid) {
    try {
        std::thread([job] {
            {
                std::lock_guard lock(job->mutex);
                if (job->given_up) return;
                job->tid = static_cast<pid_t>(::syscall(SYS_gettid));
            }
            pid_t child = -1;
            const int result = ::posix_spawn(&child, job->path.c_str(), &job->actions, &job->attr, job->argv, job->envp);
            std::lock_guard lock(job->mutex);
            job->pid = child;
            job->result = result;
            job->done = true;
            if (job->given_up && result == 0) {
                ::kill(child, SIGKILL);
                reap(child);
            }
            job->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return EAGAIN;
    }
    std::unique_lock lock(job->mutex);
    if (job->finished.wait_until(lock, deadline, [&] { return job->done; })) {
        pid = job->pid;
        return job->result;
    }
    // The spawning thread's one child is the first process, before its exec.
    const pid_t tid = job->tid;
    lock.unlock();
    if (tid != 0)
        for (const pid_t child : children_of_thread(tid)) ::kill(child, SIGKILL);
    lock.lock();
    if (!job->finished.wait_until(lock, Clock::now() + end_wait, [&] { return job->done; })) {
        job->given_up = true;
        return ETIMEDOUT;
    }
    if (job->result == 0) {
        ::kill(job->pid, SIGKILL);
        reap(job->pid);
    }
    return ETIMEDOUT;
}

}  // namespace

// The error's text, with the limit it names where it is one: a start that fails for it may work
// again later.
std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (error == EMFILE) text += " (this process's limit of open files)";
    else if (error == ENFILE) text += " (the system's limit of open files)";
    else if (error == EAGAIN) text += " (the limit of processes)";
    return text;
}

// Through syscall(): Debian 12's <sys/pidfd.h> declares these without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int signal_by_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

bool hung_up(int fd, std::chrono::steady_clock::time_point wait_until) {
    while (true) {
        pollfd p{fd, POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, ms_until(wait_until));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    }
}

bool child_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return errno == ECHILD;
    return info.si_pid == pid;
}

bool known_ended(const WatchdogProcess& w) {
    if (w.child) return child_exited(w.pid);
    if (w.pidfd >= 0) {
        pollfd p{w.pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    return !w.fd_gone && hung_up(w.fd);
}

bool end_process(WatchdogProcess& w) {
    const auto deadline = Clock::now() + end_wait;
    bool ended = true;
    if (w.child) {
        // Not reaped yet: the id is still the watchdog's, ended or not.
        ::kill(w.pid, SIGKILL);
        while (!child_exited(w.pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = child_exited(w.pid);
        if (ended) {
            while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    } else if (w.pidfd >= 0) {
        if (signal_by_pidfd(w.pidfd, SIGKILL) == 0) (void)readable_by(w.pidfd, deadline);
        else ended = errno == ESRCH;
    } else if (!w.fd_gone && !hung_up(w.fd)) {
        // Its socket is open at its end: the id is still the watchdog's.
        ended = ::kill(w.pid, SIGKILL) == 0 || errno == ESRCH;
        if (ended) (void)hung_up(w.fd, deadline);
    }
    if (w.pidfd >= 0) ::close(w.pidfd);
    w.pidfd = -1;
    if (w.fd_gone) return true;
    if (ended) ::close(w.fd);
    return ended;
}

// The folders an owner-only file of the program can be written to and run from, in the order
// they are tried: the temporary folder, the session's runtime folder, the home folder (where the
// state folder is by default). A hardened host mounts its temporary folders noexec.
int ProgramImage::next_image(LaunchFailure& failure) {
    if (!places_known_) {
        places_.push_back({"the temporary folder", temp_directory()});
        for (const auto& [name, variable] :
             {std::pair{"the runtime folder", "XDG_RUNTIME_DIR"}, {"the home folder", "HOME"}}) {
            const char* value = std::getenv(variable);
            if (value == nullptr || value[0] != '/') continue;
            const std::filesystem::path folder(value);
            if (std::none_of(places_.begin(), places_.end(), [&](const Place& p) { return p.folder == folder; }))
                places_.push_back({name, folder});
        }
        places_known_ = true;
    }
    while (place_ <= places_.size()) {
        std::string cause;
        int error = 0;
        const int image =
            place_ == 0 ? make_memory_image(cause, error) : make_file_image(places_[place_ - 1].folder, cause, error);
        if (image >= 0) return image;
        if (no_resources(error)) {
            failure.cause = cause;
            return -1;
        }
        if (error == ENOSPC || error == EDQUOT) place_full_ = true;
        refuse_place(cause);
    }
    if (place_full_) {
        failure.cause = "it can run from no place now (" + refusals_ + ")";
        place_ = 0;
        refusals_.clear();
        place_full_ = false;
        return -1;
    }
    unstartable_ = true;
    failure.final = true;
    failure.cause = "it can run from no place (" + refusals_ + ")";
    return -1;
}

std::string ProgramImage::where() const {
    if (place_ == 0) return "in memory";
    const Place& p = places_[place_ - 1];
    return std::string("in ") + p.name + " " + p.folder.string();
}

// The current place will not do, for `cause`: the next one is tried.
void ProgramImage::refuse_place(const std::string& cause) {
    if (!refusals_.empty()) refusals_ += "; ";
    refusals_ += "not " + where() + ": " + cause;
    ++place_;
    said_place_ = false;
}

// Why the kernel refused to run the program from the current place (EACCES from the spawn).
std::string ProgramImage::run_refusal() const {
    struct statvfs fs {};
    if (place_ > 0 && ::statvfs(places_[place_ - 1].folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
        return "its file system is mounted noexec";
    return "the kernel does not execute it: " + errno_text(EACCES);
}

std::expected<Launched, LaunchFailure> ProgramImage::launch(StayChild stay) {
    LaunchFailure failure;
    if (unstartable_) {
        failure.final = true;
        failure.cause = "it can run from no place (" + refusals_ + ")";
        return std::unexpected(failure);
    }
    if (auto* h = hooks::point.hooks.load(std::memory_order_acquire); h != nullptr && place_ == 0) {
        if (const std::string refused = h->memory_refused(); !refused.empty()) {
            if (image_ >= 0) ::close(image_);
            image_ = -1;
            refuse_place(refused);
        }
    }
    if (image_ < 0) image_ = next_image(failure);
    if (image_ < 0) return std::unexpected(failure);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        failure.cause = "no socket can be made for it: " + errno_text(errno);
        return std::unexpected(failure);
    }
    ends[1] = above_handed_over(ends[1]);
    if (ends[1] < 0) {
        failure.cause = "no socket can be made for it: " + errno_text(errno);
        ::close(ends[0]);
        return std::unexpected(failure);
    }
    pid_t first = -1;
    int spawned = 0;
    int instead = -1;
    std::string held;
    if (auto* h = hooks::point.hooks.load(std::memory_order_acquire); h != nullptr) {
        if ((instead = h->program_instead()) >= 0) instead = above_handed_over(instead);
        held = h->open_before_exec();
    }
    // The spawn, its answer and the first process's leaving, all within the start's one limit.
    const auto deadline = Clock::now() + answer_limit;
    while (true) {
        const auto job = std::make_shared<SpawnJob>(stay, ends[1], instead >= 0 ? instead : image_, held);
        spawned = spawn_by(job, deadline, first);
        if (spawned != EACCES) break;
        refuse_place(run_refusal());
        ::close(image_);
        image_ = next_image(failure);
        if (image_ < 0) break;
    }
    ::close(ends[1]);
    if (instead >= 0) ::close(instead);
    if (spawned != 0) {
        ::close(ends[0]);
        if (spawned == ETIMEDOUT)
            failure.cause = "its first process has not reached its program in " + std::to_string(answer_limit.count()) +
                            " s (stopped before its exec, say)";
        else if (spawned != EACCES)
            failure.cause = "its process cannot be started: " + errno_text(spawned);
        return std::unexpected(failure);
    }
    // The watchdog says its id at once, or ends (and its socket hangs up). Without
    // StayChild::yes, the first process says it and leaves; it is reaped here.
    const int first_pidfd = stay == StayChild::no ? open_pidfd(first) : -1;
    const bool answered = readable_by(ends[0], deadline);
    if (stay == StayChild::no) reap_by(first, first_pidfd, deadline);
    if (first_pidfd >= 0) ::close(first_pidfd);
    Message hello{};
    ssize_t n = -1;
    do n = ::recv(ends[0], &hello, sizeof hello, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof hello) || hello.op != Op::started || hello.group <= 0 ||
        (stay == StayChild::yes && hello.group != first)) {
        ::close(ends[0]);
        if (stay == StayChild::yes) {
            ::kill(first, SIGKILL);
            while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        failure.cause = answered ? "its process could not be made"
                                 : "its first process has not answered in " + std::to_string(answer_limit.count()) + " s";
        return std::unexpected(failure);
    }
    if (place_ > 0 && !said_place_) {
        QV_INFO("the child watchdog runs from a file {} ({})", where(), refusals_);
        said_place_ = true;
    }
    return Launched{ends[0], hello.group, stay == StayChild::yes};
}

}  // namespace installer_commons::util::child_watchdog
