#pragma once
// Processes in tests: a program run to its end, a condition polled until it holds or a limit
// passes (a readiness check, never a fixed wait), whether a process has ended, a process's memory (PSS), and this test
// program started again to run one helper test in a process of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

#include "support/temp_dir.h"

namespace qv_test {

// Runs argv (argv[0] a full path) without a shell, to its end; standard output and error go to
// `output` (appended) or nowhere. Answers the exit code, or 128 + the signal that ended it.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& output = {}) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = output.empty() ? ::open("/dev/null", O_WRONLY)
                                       : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

// The proportional set size (PSS) of a process in KiB, from /proc; 0 when it cannot be read.
inline long pss_kib(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

// This test program again, running only the disabled test `test` ("Suite.DISABLED_Name", a
// helper that the calling test drives), with `variable`=`value` in its environment, its
// standard output thrown away and SIGINT and SIGTERM at their defaults. Its process id, or -1
// when it could not be started.
inline pid_t start_test_helper(const std::string& test, const std::string& variable, const std::string& value) {
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(variable + "=")) env_text.emplace_back(*e);
    env_text.push_back(variable + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// start_test_helper, then the wait for the helper to have written `file` in `dir` (its sign that
// it is ready): its process id, or -1 (the helper killed) when it did not start or write it.
inline pid_t start_ready_test_helper(const std::string& test, const std::string& variable,
                                     const std::filesystem::path& dir, const std::string& file) {
    const pid_t helper = start_test_helper(test, variable, dir.string());
    if (helper <= 0) return -1;
    if (!wait_until([&] { return std::filesystem::exists(dir / file); }, std::chrono::seconds(120))) {
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
        return -1;
    }
    return helper;
}

// The process id that a helper wrote into `file`.
inline pid_t pid_in(const std::filesystem::path& file) { return static_cast<pid_t>(std::stol(read_text(file))); }

}  // namespace qv_test
