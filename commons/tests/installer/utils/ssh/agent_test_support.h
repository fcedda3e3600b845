/*
 * Support code that lets tests drive an agent from outside, as separate programs and as a bare
 * socket client. run_tool() is the base: it forks a program, collects its output and reports its
 * status, and generate_key() builds on it to make keys inside a ScratchDir. RawAgentClient works
 * one level lower, framing messages with a length prefix and matching one reply to one request.
 * Its socket operations report failure as false or an empty optional, leaving it to the test to
 * assert.
 */
#pragma once
// Helpers of the agent tests: running OpenSSH's tools without a shell, a raw agent-protocol
// client, scratch folders and keys made by ssh-keygen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "installer/utils/ssh/wire.h"
#include <openssl/evp.h>


namespace agent_test {

namespace fs = std::filesystem;
using installer_commons::installer::utils::ssh::ByteView;
using installer_commons::installer::utils::ssh::Bytes;
using installer_commons::installer::utils::ssh::WireReader;
using installer_commons::installer::utils::ssh::WireWriter;

struct RunResult {
    // Stays -1 when the pipes could not be created and nothing was run.
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // standard output and standard error together
};

// Runs argv (argv[0] looked up on PATH) with the test's environment plus `extra_env`
// ("NAME=value"), `input` on standard input, and a time limit after which it is killed.
inline RunResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                          const std::string& input = "", int timeout_seconds = 60) {
    int out_pipe[2], in_pipe[2];
    // dup2 in the child gives descriptors 0 to 2 without the close-on-exec flag, while the
    // original pipe ends close at exec. A leftover copy of the input's write end in the tool would
    // keep it from ever seeing end of input.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Compares names up to and including "=", so "HOME=" does not match a longer name. The
        // inherited entry is dropped because, with two entries of one name, getenv would usually
        // find the earlier one.
        for (const auto& extra : extra_env)
            if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // These pointers lead into the strings of argv and env_text, so both lists must be complete
    // first: growing env_text could move its strings.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The argument and environment arrays are ready by now, so the child need not allocate between
    // fork and exec, when another thread of the test may have held the heap's lock.
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets the time limit below kill the tool together with the
        // programs it started.
        setpgid(0, 0);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        execvpe(args[0], args.data(), envp.data());
        // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must give up the child's ends: with its own copy of the output's write end open,
    // read would never report end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (!input.empty()) {
        // A tool that exits without reading its input then makes write fail instead of killing the
        // test. The setting stays in force for the whole process.
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] auto w = write(in_pipe[1], input.data(), input.size());
    }
    // Closing gives the tool its end of input, also when there was no input at all.
    close(in_pipe[1]);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        // Worked out afresh on each pass, so a tool that keeps printing cannot extend its time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-pid, SIGKILL);
            result.output += "\n[killed after the time limit]";
            break;
        }
        pollfd p{out_pipe[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(out_pipe[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 is reported as 3; a tool killed at the time limit by SIGKILL, signal 9,
    // gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A file that cannot be opened yields an empty string, not an error.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode is changed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// A scratch folder under the build's temporary folder, removed with the object.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        // mkdtemp overwrites the six X's in place, so it needs a writable string. The parent
        // folder follows TMPDIR as it is at this moment.
        std::string pattern = (fs::temp_directory_path() / "qv-agent-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor.
        fs::remove_all(path, ignored);
    }
    // Two copies would both remove the same folder.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// A key made by ssh-keygen: `args` are the key options (-t, -b, -m, -Z …).
struct GeneratedKey {
    fs::path private_key;
    fs::path public_key;
    std::string public_line;  // "type base64 comment"
    std::string passphrase;

    std::string type() const { return public_line.substr(0, public_line.find(' ')); }
    std::string base64() const {
        auto first = public_line.find(' ');
        auto second = public_line.find(' ', first + 1);
        // For "ssh-rsa AAAA comment" this gives "AAAA". Without a comment the count is clipped to
        // the end of the line.
        return public_line.substr(first + 1, second - first - 1);
    }
};

inline GeneratedKey generate_key(const fs::path& dir, const std::string& name, std::vector<std::string> args,
                                 const std::string& passphrase = "") {
    GeneratedKey key{dir / name, dir / (name + ".pub"), "", passphrase};
    std::vector<std::string> argv{"ssh-keygen", "-q", "-N", passphrase, "-C", "comment-of-" + name, "-f",
                                  key.private_key.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto made = run_tool(argv);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure the key comes back with an empty public line.
    EXPECT_EQ(made.status, 0) << made.output;
    key.public_line = read_text(key.public_key);
    while (!key.public_line.empty() && key.public_line.back() == '\n') key.public_line.pop_back();
    return key;
}

inline Bytes base64_decode(const std::string& text) {
    std::string b64 = text;
    Bytes out(b64.size() / 4 * 3 + 3);
    // EVP_DecodeBlock counts padding as decoded bytes: "QQ==" returns 3, and the two "=" taken off
    // below leave the one real byte.
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    std::size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// A blocking client of the agent protocol, with a read time limit.
class RawAgentClient {
public:
    // The outcome of connecting is dropped here; ask connected() before relying on it.
    explicit RawAgentClient(const std::string& socket_path) : RawAgentClient() { connect_to(socket_path); }
    // A socket not connected yet: connect_to() opens no descriptor, so it works where the
    // process may open none.
    RawAgentClient() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Five seconds for each receive call, so a silent agent fails a test instead of hanging
        // it.
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    bool connect_to(const std::string& socket_path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Stops one byte short, so the zeroed last byte always ends the path.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        return connected_;
    }
    ~RawAgentClient() { close(fd_); }
    RawAgentClient(const RawAgentClient&) = delete;
    RawAgentClient& operator=(const RawAgentClient&) = delete;

    bool connected() const { return connected_; }

    // Sends the bytes without a length prefix, which lets tests send broken or unfinished headers.
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into a
    // false result instead of SIGPIPE.
    bool send_raw(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_message(ByteView message) { return send_raw(WireWriter().string(message).bytes()); }

    // The next reply message, or nothing when the agent closed the connection (or timed out).
    std::optional<Bytes> receive() {
        std::uint8_t header[4];
        if (!read_exact(header, 4)) return std::nullopt;
        // The length is big-endian: 00 00 01 02 means 258 bytes. A length of zero gives an empty
        // message, not an absent one.
        std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
        Bytes body(length);
        if (!read_exact(body.data(), length)) return std::nullopt;
        return body;
    }

    std::optional<Bytes> request(ByteView message) {
        if (!send_message(message)) return std::nullopt;
        return receive();
    }

    // True when the agent closed the connection (end of stream within the read limit).
    bool closed_by_agent() {
        std::uint8_t byte;
        // Only end of stream returns 0. A time-out returns -1 and waiting data returns 1, so both
        // give false, and in the latter case one byte has been consumed.
        return recv(fd_, &byte, 1, 0) == 0;
    }

private:
    // Collects partial reads until size bytes are in. After a failure the bytes already read are
    // lost, so the message framing on this connection cannot be picked up again.
    bool read_exact(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = recv(fd_, out + done, size - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace agent_test
