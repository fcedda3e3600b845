#pragma once
// The child watchdog's program file and the places it runs from (util/child_watchdog.h), and the
// start of one watchdog process from it. The program runs from a sealed memory file; where the
// kernel executes no memory file (vm.memfd_noexec), from a file without a name (O_TMPFILE) in
// the first of the temporary, runtime and home folders whose file system executes it, so that
// nothing of it is ever on disk under a name, however the installer ends.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::util::child_watchdog {

// The log target of the watchdog's records, this side's files alike.
constexpr std::string_view log_target = "installer_commons::util::child_watchdog";

// An error number's text, naming the limit it is where it is one (open files, processes).
std::string errno_text(int error);

// The pidfd calls, through syscall(): -1 with errno set on a failure.
int open_pidfd(pid_t pid);
int signal_by_pidfd(int pidfd, int sig);
// Whether the other end of the socket `fd` has closed (its process has ended), waiting until
// `wait_until` at most (not at all by default).
bool hung_up(int fd, std::chrono::steady_clock::time_point wait_until = {});
// Whether this process's child `pid` has exited, without reaping it.
bool child_exited(pid_t pid);

// One watchdog process as this side holds it, once started.
struct WatchdogProcess {
    // This side's end of its socket.
    int fd = -1;
    pid_t pid = 0;
    // The watchdog's process, for the kill that makes sure it has ended; -1 where the kernel
    // gives none (the id is then used while the socket shows the watchdog alive).
    int pidfd = -1;
    // This process's own child (where the kernel gives no pidfd): its id stays its own until it
    // is reaped here, after its end.
    bool child = false;
    // The descriptor was closed under the connection (a fault elsewhere in the process): it may
    // be another file's now, and is neither used nor closed here.
    bool fd_gone = false;
};

// Whether the watchdog is known to have ended, without waiting.
bool known_ended(const WatchdogProcess& w);
// Ends the watchdog for good: SIGKILL (it runs none of its clean-up, which would stop the
// installer's live run) and a wait of 2 s at most for its end; its pidfd is closed, and its
// socket once it has ended. False when it could not be killed: the socket is left open then.
bool end_process(WatchdogProcess& w);

// A watchdog process that has started: this side's end of its socket (close-on-exec, above the
// descriptors a start hands over) and the watchdog's process id.
struct Launched {
    int fd = -1;
    pid_t pid = 0;
    // This process's own child (started with protocol::stay_argument), to be reaped here.
    bool child = false;
};

enum class StayChild : bool { no, yes };

struct LaunchFailure {
    std::string cause;
    // No place runs the program: no start is tried again (said so with a warning already).
    bool final = false;
};

// Not thread-safe: one start at a time.
class ProgramImage {
public:
    ProgramImage() = default;
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;

    // Starts the watchdog program with posix_spawn (no copy of this process's memory, not even
    // for a moment): its end of the socket as descriptor 3, the program file as 4, /dev/null as 0
    // to 2, nothing else open, default signal handling, a session of its own and an empty
    // environment. The program forks once and the first process leaves after sending the second
    // one's id, which is the answer. A place the kernel refuses to run the program from is left
    // for the next one. The spawn runs on a thread of its own (posix_spawn waits for the
    // child's exec): a first process that has not reached its exec and answered within 10 s of
    // the start, together (stopped or held between its fork and its exec, stopped or frozen
    // after it), fails the start, and the process started is killed and reaped: a start never
    // waits longer.
    // With StayChild::yes (for a kernel without pidfds) the program does not fork: the process
    // started is the watchdog, a child of this one.
    std::expected<Launched, LaunchFailure> launch(StayChild stay);

private:
    struct Place {
        const char* name;
        std::filesystem::path folder;
    };

    int next_image(LaunchFailure& failure);
    std::string where() const;
    void refuse_place(const std::string& cause);
    std::string run_refusal() const;

    // The program file, read-only (a sealed memory file, or a file without a name on disk), kept
    // for every later start.
    int image_ = -1;
    // Where the program file comes from: 0 memory, i the file place places_[i - 1]. Each place is
    // given up for good once the kernel refused to run the program from it.
    std::size_t place_ = 0;
    bool places_known_ = false;
    std::vector<Place> places_;
    // Why the places before place_ did not do, for the log.
    std::string refusals_;
    bool said_place_ = false;
    bool unstartable_ = false;
    // A place had no room for the file (a full disk): a later start tries every place again.
    bool place_full_ = false;
};

}  // namespace installer_commons::util::child_watchdog
