#pragma once
// Test seams of the child watchdog (util/child_watchdog.h): faults a test cannot make from
// outside the process. Nothing but tests includes this header.
namespace installer_commons::util::child_watchdog {

// Every later start runs the program from a file on disk, as on a kernel that executes no
// memory file (vm.memfd_noexec).
void start_from_a_file_for_tests();

// The next `count` messages to the watchdog fail to be sent with `error`, as if send() had
// answered it (the watchdog is not touched).
void fail_sends_for_tests(int error, int count);

}  // namespace installer_commons::util::child_watchdog
