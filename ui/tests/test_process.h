/*
 * Spawns a child with its stdout and stderr on two pipes, then alternates between reading those
 * pipes and polling for its exit until it is reaped. The constructor starts the child, wait_for
 * gathers text and status into one stored result, and the destructor kills and reaps whatever
 * still runs. A failed pipe or spawn leaves the pid at -1, so waiting ends at once with status -1.
 */
#pragma once
// Runs a program of this build with its own environment and collects its output and status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qv_test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when killed
    bool timed_out = false;
    std::string out, err;
};

// The current environment with `set` applied; a value of nullopt removes the variable.
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // Overridden keys are dropped here so none appears twice: with A=0, B=2, C=3 and a set of
        // A to 1, B to nullopt, the result is C=3, A=1.
        if (!set.contains(key)) env.push_back(entry);
    }
    for (const auto& [k, v] : set)
        if (v) env.push_back(k + "=" + *v);
    return env;
}

class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2
        // lose that flag and survive.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered by the child's own pid, which lets kill_group reach
        // its descendants through the negative pid.
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        if (posix_spawn(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // The parent must drop its write ends, or the read ends would never reach end of file.
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~Process() {
        kill_group();
        wait_for(std::chrono::seconds(5));
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    pid_t pid() const { return pid_; }
    void kill_group() {
        // Once reaped, the pid may be reused, so no signal is sent.
        if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
    }
    // Reads output until the process ends or the time is up (then it is killed).
    ProcessResult wait_for(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reaped_ && pid_ > 0) {
            // Reading while waiting keeps a talkative child from blocking on a full pipe.
            pump(50);
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                result_.timed_out = true;
                // The loop goes on after the kill, since the child still has to be reaped.
                kill_group();
            }
        }
        // Collects what was still buffered in the pipes when the child ended.
        while (pump(0)) {
        }
        return result_;
    }

private:
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) return false;
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // At hangup with nothing left, read returns 0 and any stays false, which ends the
            // draining loop.
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
                    any = true;
                }
            }
        }
        return any;
    }
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool reaped_ = false;
    ProcessResult result_;
};

inline ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Process p(argv, environment_with(env));
    return p.wait_for(limit);
}

}  // namespace qv_test
