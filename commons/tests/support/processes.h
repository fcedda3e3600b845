#pragma once
// Waiting in tests: a condition polled until it holds or a limit passes (a readiness check,
// never a fixed wait), and whether a process has ended.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace qv_test {

// Polls `done` until it holds or the limit passes; answers whether it held.
template <typename F>
bool wait_until(F done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// No process with this id is left, or only its zombie (nobody has reaped it yet).
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace qv_test
