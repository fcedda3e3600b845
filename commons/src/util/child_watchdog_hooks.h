#pragma once
// Where the child watchdog's test seams (tests/support/child_watchdog_seams.h, built into test
// programs only) reach into it: faults a test cannot make from outside the process. A program
// that does not link them sets no hooks, and each point is one test of a null pointer.
#include <sys/types.h>

#include <cstddef>
#include <string>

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
    // Before a start: a program to run in place of the watchdog's (an open descriptor, which the
    // start takes and closes), or -1.
    virtual int program_instead() = 0;
    // Before a start: a file the first process opens for reading before its exec (a FIFO nobody
    // writes to holds it there), or an empty text.
    virtual std::string open_before_exec() = 0;
};

// Set once by the seams (never destroyed); nullptr until then.
void set(TestHooks* hooks);
TestHooks* get();

// What the seams set or read in the connection itself, each waiting for a start under way.
// Every later start is made as on a kernel without pidfds.
void start_without_pidfd();
// Every later start runs the program from a file on disk, as on a kernel that executes no memory
// file.
void start_from_a_file();
// The watchdog that holds the whole account with nothing left to send, once every lost one has
// been ended; 0 otherwise.
pid_t up_to_date_watchdog();
// The current watchdog (0 when there is none) and how many messages wait in its outbox.
pid_t current_watchdog();
std::size_t queued_at_current();
// Whether the account lists the group (watch_group() has been called for it, and no unwatch).
bool listed(pid_t group);

}  // namespace installer_commons::util::child_watchdog::hooks
