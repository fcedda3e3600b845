#pragma once
// Runs an external program to its end: an argument list (never a shell), the installer's
// environment with a few variables set on top, standard input from /dev/null, standard output
// and standard error collected whole and concurrently, and an optional time limit after which
// the program's whole process group is killed.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace installer_commons::util {

struct ChildCommand {
    std::string program;            // a path; no search on PATH
    std::vector<std::string> args;  // after the program name
    // Set in the child's environment, replacing the installer's value of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildOutput {
    std::optional<int> exit_code;  // absent when a signal ended the program
    std::optional<int> signal;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return exit_code == 0; }
};

struct ChildError {
    enum class Kind {
        Start,     // the program could not be started or waited for
        TimedOut,  // the limit passed; the process group was killed
    };
    Kind kind = Kind::Start;
    // The operating system's error text (Start only).
    std::string system_text;
};

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command);

}  // namespace installer_commons::util
