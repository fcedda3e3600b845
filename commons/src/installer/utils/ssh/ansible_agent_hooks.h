#pragma once
// Where the ssh agent's test seams (tests/support, built into test programs only) reach its listen
// loop (ansible_agent.h): faults of accept4 and of the executor a test cannot make from outside.
// A program that does not link them sets no hooks, and each point is one test of a null pointer.
#include <atomic>

namespace installer_commons::installer::utils::ssh::agent_hooks {

class ListenHooks {
public:
    virtual ~ListenHooks() = default;
    // In place of accept4, with its contract: the new descriptor, or -1 with errno set.
    virtual int accept(int listener_fd, int flags) = 0;
    // After a connection has been accepted: 0, or the error number its registration with the
    // executor fails with, as if the reactor had answered it (the connection is not registered).
    virtual int registration_fault() = 0;
};

// Set by the seams; nullptr in every other program.
extern std::atomic<ListenHooks*> listen_hooks;

}  // namespace installer_commons::installer::utils::ssh::agent_hooks
