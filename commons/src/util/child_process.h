#pragma once
// Runs an external program to its end: an argument list (never a shell), the installer's
// environment with a few variables set on top, standard input from /dev/null or from bytes the
// caller gives, standard output and standard error collected whole and concurrently (or both
// written into one open file), an optional working directory, and an optional time limit. At the
// limit the program's process group is asked to stop (its stop signal), and killed when it has
// not ended within the grace period. A program never outlives the installer: when the installer
// ends in whatever way, the child watchdog stops its group the same way. A program gets no
// descriptor of the installer's but its standard input, output and error.
#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/secret.h"

namespace installer_commons::util {

// An open file that receives a program's output: created new or truncated, and owner-only (0600)
// either way,
// not inherited by children other than through ChildCommand::output_fd. Closed when released.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // The operating system's error text when the file cannot be created.
    static std::expected<OutputFile, std::string> create(const std::filesystem::path& path);

    int fd() const { return fd_; }

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct ChildCommand {
    std::string program;            // a path; no search on PATH
    std::vector<std::string> args;  // after the program name
    // Set in the child's environment, replacing the installer's value of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::chrono::milliseconds> time_limit;
    // How the program is stopped (at the limit, or when the installer ends): this signal to its
    // process group, then SIGKILL of the group once the grace has passed. A program that must
    // finish writing its own state (terraform) gets its own clean-stop signal and a longer grace.
    int stop_signal = SIGTERM;
    std::chrono::milliseconds stop_grace{std::chrono::seconds(10)};
    // The child's working directory; the installer's own when absent.
    std::optional<std::filesystem::path> working_directory;
    // Fed to the child's standard input through a pipe, which is then closed; /dev/null when
    // absent. Held as a secret (a password read with --password-stdin): no plain copy is made.
    std::optional<SecretString> input;
    // An open descriptor (borrowed, not closed) that receives both output streams in the order
    // the program writes them: standard output on a duplicate of it, standard error on it
    // directly. Nothing is collected into ChildOutput then.
    std::optional<int> output_fd;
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
        Start,         // the program could not be started or waited for
        TimedOut,      // the limit passed; the process group was stopped
        OutputHandle,  // the output descriptor could not be duplicated
    };
    Kind kind = Kind::Start;
    // The operating system's error text (Start and OutputHandle).
    std::string system_text;
};

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command);

}  // namespace installer_commons::util
