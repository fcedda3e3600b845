#pragma once
// Where the child watchdog's test seams (tests/support/child_watchdog_seams.h, built into test
// programs only) reach into it: faults a test cannot make from outside the process, and a view of
// the connection's state. The library's one object here is `point`: a program that does not link
// the seams sets no hooks, and each point of the library that asks them is one test of a null
// pointer.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace installer_commons::util::child_watchdog::hooks {

// One watchdog process, as the seams see it: its id, its pidfd (-1 where there is none), whether
// it is this process's child, and this side's end of its socket.
struct Watchdog {
    pid_t pid;
    int pidfd;
    bool child;
    int fd;
};

class TestHooks {
public:
    virtual ~TestHooks() = default;
    // Before each message to the current watchdog (not to a lost one): 0, or the error number
    // its send fails with, as if send() had answered it (nothing is sent).
    virtual int send_fault() = 0;
    // Once the first message of a watchdog's hand-over has been sent; the connection's mutex is
    // held, and the hand-over goes on afterwards.
    virtual void hand_over_begun(const Watchdog& watchdog) = 0;
    // Before the watch of a watchdog's socket reads what has come (an answer, or the socket's
    // end), without the mutex: a test may hold it there, so that what came stays unread (the
    // watch looks at the socket again afterwards).
    virtual void reading_answers(const Watchdog& watchdog) = 0;
    // Before a start: a program to run in place of the watchdog's (an open descriptor, which the
    // start takes and closes), or -1.
    virtual int program_instead() = 0;
    // Before a start: a file the first process opens for reading before its exec (a FIFO nobody
    // writes to holds it there), or an empty text.
    virtual std::string open_before_exec() = 0;
    // Before a start: whether it is made as on a kernel without pidfds (the watchdog stays this
    // process's child).
    virtual bool without_pidfd() = 0;
    // Before a start: empty, or why the program is not run from memory (it runs from a file then,
    // as on a kernel that executes no memory file).
    virtual std::string memory_refused() = 0;
};

// The connection as the seams see it.
struct State {
    // The current watchdog, 0 when there is none; whether it holds the whole account, and how
    // many messages wait to be sent to it.
    pid_t current = 0;
    bool holds_account = false;
    std::size_t queued = 0;
    // Stops it has been sent and not confirmed yet.
    std::size_t owed = 0;
    // Lost watchdogs not ended yet.
    std::size_t lost = 0;
    // Watches of watchdogs' sockets still running (each has yet to see its socket's end).
    std::size_t watches = 0;
    // The listed groups.
    std::vector<pid_t> groups;
};

struct Point {
    // Set once by the seams (never destroyed); nullptr until then.
    std::atomic<TestHooks*> hooks;
    // The connection's state now; never starts a watchdog.
    State (*const state)();
};

extern Point point;

}  // namespace installer_commons::util::child_watchdog::hooks
