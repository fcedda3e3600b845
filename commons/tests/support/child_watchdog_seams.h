#pragma once
// Test seams of the child watchdog (util/child_watchdog.h): faults a test cannot make from
// outside the process. Built into test programs only (qv_test_support), through the hooks the
// library offers them (util/child_watchdog_hooks.h); a program without them carries none.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace installer_commons::util::child_watchdog {

// Every later start runs the program from a file on disk, as on a kernel that executes no
// memory file (vm.memfd_noexec).
void start_from_a_file_for_tests();

// Every later start is made as on a kernel without pidfds: the watchdog stays this process's
// child until it is reaped here.
void start_without_pidfd_for_tests();

// The next `count` messages to the current watchdog (lost ones are not counted) fail to be sent
// with `error`, as if send() had answered it (the watchdog is not touched).
void fail_sends_for_tests(int error, int count);
// Every message to the watchdog fails so for `span` from now.
void fail_sends_for_tests(int error, std::chrono::milliseconds span);

// The next `count` watchdogs started are killed (SIGKILL, waited for) right after the first
// message of their hand-over has been sent; the hand-over goes on and finds them gone.
void kill_inside_hand_overs_for_tests(int count);

// The next `count` watchdogs started are stopped (SIGSTOP) right after the first message of their
// hand-over has been sent, and let go on (SIGCONT) once `span` has passed.
void stop_inside_hand_overs_for_tests(int count, std::chrono::milliseconds span);

// The next `count` starts run `program` (a script, say) in place of the watchdog program, with
// what a start hands over.
void run_instead_for_tests(const std::filesystem::path& program, int count);

// The next `count` starts have their first process open `fifo` (which nobody writes to) before
// its exec: it stays there, as one stopped before its exec does.
void hold_before_exec_for_tests(const std::filesystem::path& fifo, int count);

// While held, the watch of every watchdog's socket waits before it reads what has come (an
// answer, or the socket's end), which stays unread until it is let go.
void hold_answers_for_tests(bool hold);
// Whether a watch waits so, with something come.
bool answers_held_for_tests();

// The watchdog that holds the whole account with nothing left to send, once every lost one has
// been ended; 0 otherwise. Never starts one.
pid_t watchdog_up_to_date_for_tests();

// The current watchdog (0 while there is none) and how many messages wait to be sent to it.
// Never starts one.
pid_t current_watchdog_for_tests();
std::size_t queued_at_current_for_tests();
// How many stops the current watchdog has been sent and not confirmed yet.
std::size_t stops_owed_at_current_for_tests();
// How many watches of watchdogs' sockets still run (each ends once it has seen its socket's end
// and done what follows from it).
std::size_t watches_for_tests();

// Whether the child's group is listed: watch_group() has been called for it (a child that has
// written its own id may not be yet). Never starts a watchdog.
bool listed_for_tests(pid_t group);

}  // namespace installer_commons::util::child_watchdog
