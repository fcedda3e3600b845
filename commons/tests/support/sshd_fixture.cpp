/*
 * Runs a private OpenSSH server as a child process, with its files in one temporary folder. The
 * constructor prepares that folder, a host key and an empty list of authorized keys; starting
 * writes the configuration, has sshd check it, forks, and then watches the log until the expected
 * addresses are listening. Changes to keys reach the disk at once, while extra configuration is
 * only collected in memory until the next start. The child's pid is the shared mark of a running
 * server: stopping clears it, and starting, restarting and the destructor rely on that to leave no
 * second or stray server.
 */
#include "support/sshd_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/processes.h"

namespace qv_test {
namespace {

namespace fs = std::filesystem;

// Reports a broken test environment by exception. Being noreturn, it can also end a function that
// returns a value, as try_start does after its timeout.
[[noreturn]] void setup_failure(const std::string& what) { throw std::runtime_error("sshd fixture: " + what); }

// Writes beside the target and renames over it, so an sshd that reads the file at that moment sees
// the old text or the new one and not a half-written mix.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        // The stream lives in its own block: it is flushed and closed before the rename puts the
        // file in place.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) setup_failure("cannot write " + tmp.string());
    }
    // The mode is set before the rename, so the final name does not appear with the wider
    // permissions the umask may have left.
    chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
}


std::string listen_text(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// Every process below `root` (by parent links), deepest last.
std::vector<pid_t> descendants(pid_t root) {
    // Maps each parent pid to its children, from one pass over /proc; processes started after that
    // pass are not seen.
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(entry.path() / "stat");
        // The program name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one: "12 (a) b) S 1" leaves "S 1", state and then
        // parent. A process that ended meanwhile yields no ')' and is skipped.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
    }
    std::vector<pid_t> out;
    // Walks the tree with a work list. The root itself is not put in the result, and a parent is
    // added before its own children.
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

}  // namespace

// Asks the kernel for a port by binding to port 0. The port is released again before returning, so
// another process can take it first; start() therefore tries again with a new one.
std::uint16_t free_port(const std::string& host) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) setup_failure("socket");
    // Zeroed storage leaves the port field at 0, which is what makes bind choose a free port.
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        setup_failure("bind " + host + ": " + std::strerror(errno));
    }
    // After bind the socket's own address holds the chosen port, in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    close(fd);
    return port;
}

// Creating an IPv6 socket can succeed on a machine where ::1 is not configured, so the address is
// bound as well. The port stays 0, so a busy port cannot spoil the answer.
bool has_ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return bound;
}

SshdFixture::SshdFixture() {
    std::string pattern = (fs::temp_directory_path() / "qv-sshd-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the pattern holds the real folder
    // name afterwards.
    if (!mkdtemp(pattern.data())) setup_failure(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    if (passwd* pw = getpwuid(geteuid())) user_ = pw->pw_name;
    else setup_failure("no user name for the current uid");
    // sshd running as root insists on its privilege-separation folder (normally made by the
    // service manager at boot).
    if (geteuid() == 0) mkdir("/run/sshd", 0755);
    // This folder becomes HOME for the remote sessions, see write_config.
    mkdir((dir_ / "home").c_str(), 0700);
    new_host_key();
    // With no keys yet this writes an empty file, so the path named in the configuration exists
    // from the start.
    write_authorized();
}

// The server goes first, since it still uses files in the folder. Removal errors are dropped
// because a destructor must not throw.
SshdFixture::~SshdFixture() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Old files of the same name are deleted first: ssh-keygen would otherwise ask before overwriting.
// Calling this twice with one name therefore replaces the pair on disk, while a KeyPair returned
// earlier keeps the old public line.
KeyPair SshdFixture::make_key(std::string_view name, KeyKind kind, std::string_view passphrase) {
    KeyPair key;
    key.private_key = dir_ / std::string(name);
    key.public_key = key.private_key;
    key.public_key += ".pub";
    key.passphrase = passphrase;
    std::error_code ec;
    fs::remove(key.private_key, ec);
    fs::remove(key.public_key, ec);
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-N", std::string(passphrase), "-C",
                                  std::string(name), "-f", key.private_key.string()};
    switch (kind) {
        case KeyKind::rsa: argv.insert(argv.end(), {"-t", "rsa", "-b", "2048"}); break;
        case KeyKind::rsa_pem: argv.insert(argv.end(), {"-t", "rsa", "-b", "2048", "-m", "PEM"}); break;
        case KeyKind::rsa_pkcs8: argv.insert(argv.end(), {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}); break;
        case KeyKind::ed25519: argv.insert(argv.end(), {"-t", "ed25519"}); break;
        case KeyKind::ecdsa: argv.insert(argv.end(), {"-t", "ecdsa", "-b", "256"}); break;
    }
    fs::path log = dir_ / "ssh-keygen.log";
    // The program's output goes to a log file so that the exception can quote it.
    if (run_program(argv, log) != 0) setup_failure("ssh-keygen failed: " + read_text(log));
    key.public_line = read_text(key.public_key);
    while (!key.public_line.empty() && (key.public_line.back() == '\n' || key.public_line.back() == '\r'))
        key.public_line.pop_back();
    return key;
}

// Options come before the key, separated by a space, as authorized_keys wants them. The new line
// counts from the next login on, with no restart.
void SshdFixture::authorize(const KeyPair& key, std::string_view options) {
    authorized_.push_back(options.empty() ? key.public_line : std::string(options) + " " + key.public_line);
    write_authorized();
}

// Later logins find no key; sessions that are already open are not ended.
void SshdFixture::clear_authorized() {
    authorized_.clear();
    write_authorized();
}

// Turns echo "hi" into command="echo \"hi\"". Backslashes in the command are copied unchanged.
std::string SshdFixture::forced_command(std::string_view command) {
    std::string out = "command=\"";
    for (char c : command) {
        if (c == '"') out += '\\';  // sshd undoes only \" inside the option
        out += c;
    }
    out += '"';
    return out;
}

// Adds up over several calls. The closing newline keeps the next call's text from running into the
// last line of this one.
void SshdFixture::add_config(std::string_view lines) {
    extra_config_ += lines;
    if (!extra_config_.empty() && extra_config_.back() != '\n') extra_config_ += '\n';
}

// The old pair is deleted first for the same reason as in make_key. Clients that remembered the
// old key will see a different one after the next start.
void SshdFixture::new_host_key(std::string_view type) {
    fs::path key = dir_ / "host_key";
    std::error_code ec;
    fs::remove(key, ec);
    fs::remove(dir_ / "host_key.pub", ec);
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "host", "-t", std::string(type),
                                  "-f", key.string()};
    fs::path log = dir_ / "ssh-keygen.log";
    if (run_program(argv, log) != 0) setup_failure("ssh-keygen (host key) failed: " + read_text(log));
}

std::string SshdFixture::host_public_line() const {
    std::string line = read_text(dir_ / "host_key.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Rewrites the whole file from the list in memory, so edits made to the file by hand are lost at
// the next change.
void SshdFixture::write_authorized() const {
    std::string text;
    for (const auto& line : authorized_) text += line + "\n";
    write_file(dir_ / "authorized_keys", text, 0600);
}

void SshdFixture::write_config() const {
    std::string text;
    std::vector<std::string> hosts{options_.listen_host};
    hosts.insert(hosts.end(), options_.extra_listen_hosts.begin(), options_.extra_listen_hosts.end());
    // Each address gets its own line with the same port, and sshd logs one listening message for
    // each, which try_start counts.
    for (const auto& host : hosts) text += "ListenAddress " + listen_text(host, port_) + "\n";
    text += "HostKey " + (dir_ / "host_key").string() + "\n";
    text += "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n";
    // Remote commands run through the login user's shell, and bash reads ~/.bashrc when sshd
    // starts it. The user the tests run as may have a heavy shell set-up there (seconds per
    // command on a loaded machine): sessions get an empty home of their own instead, so the
    // tests time the installer and not the profile.
    text += "SetEnv HOME=" + (dir_ / "home").string() + "\n";
    // StrictModes is off because sshd would otherwise judge the owners and modes of the folders
    // above the key file, and a shared temporary folder can fail that. The high MaxStartups keeps
    // sshd from dropping connections when many log in at once.
    text +=
        "PidFile none\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "PermitRootLogin yes\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitUserEnvironment no\n"
        "PrintMotd no\n"
        "X11Forwarding no\n"
        "UseDNS no\n"
        "LogLevel VERBOSE\n"
        "MaxStartups 500\n"
        "MaxSessions 100\n"
        "LoginGraceTime 60\n";
    // The extra lines come last. For most keywords sshd keeps the first value it reads, so they
    // add settings rather than replace those above, and a Match block among them cannot swallow
    // the fixture's own lines.
    text += extra_config_;
    write_file(dir_ / "sshd_config", text, 0600);
}

// Returns false when sshd exits before it listens, which a caller may answer with another try.
// Failures that a retry would not cure, such as a refused configuration, throw instead.
bool SshdFixture::try_start() {
    write_config();
    fs::path log_path = dir_ / "sshd.log";
    // The log is appended to across starts. Remembering its old size keeps listening messages of
    // an earlier server from being counted for this one.
    std::size_t log_start = fs::exists(log_path) ? fs::file_size(log_path) : 0;
    std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()};
    {
        fs::path check = dir_ / "sshd-check.log";
        std::vector<std::string> test_argv = argv;
        test_argv.push_back("-t");
        // Checking the configuration first makes a bad line fail at once with sshd's own message,
        // instead of looking like a port that was taken.
        if (run_program(test_argv, check) != 0) setup_failure("sshd -t refused the configuration: " + read_text(check));
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) setup_failure(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A process group of its own keeps a Ctrl-C at the terminal from reaching the server
        // directly.
        setpgid(0, 0);
        // A test that crashes takes its server with it (the signal comes when the thread
        // that started the server ends, so start servers from the test's own thread).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the death signal would not come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(1);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The child leaves with _exit, so it does not run the test program's exit handlers or
        // flush its copied buffers a second time.
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    // With two extra hosts this is 3: sshd counts as ready once all its addresses are bound, not
    // just the first.
    const std::size_t wanted = 1 + options_.extra_listen_hosts.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_text(log_path);
        // The min keeps substr within range if the log is shorter than it was before.
        text = text.substr(std::min(log_start, text.size()));
        std::size_t count = 0;
        for (std::size_t at = text.find("Server listening on "); at != std::string::npos;
             at = text.find("Server listening on ", at + 1))
            ++count;
        if (count >= wanted) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so its pid may be reused; clearing it keeps stop()
            // from signalling a stranger.
            pid_ = -1;
            return false;  // most likely the port was taken meanwhile
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is still alive here and must be ended before the exception leaves.
    stop();
    setup_failure("sshd did not start listening within 10 s: " + log());
}

void SshdFixture::start(const StartOptions& options) {
    if (running()) stop();
    options_ = options;
    // A picked port can be lost to another process, so up to eight fresh ones are tried. A port
    // the caller fixed gets one attempt, because the loop would only repeat it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = options_.port != 0 ? options_.port : free_port(options_.listen_host);
        if (try_start()) {
            ++start_count_;
            return;
        }
        if (options_.port != 0) break;
    }
    setup_failure("sshd could not start: " + log());
}

void SshdFixture::restart() {
    stop();
    StartOptions same = options_;
    // Pins the port in use, even where the first start picked it freely, and the stored options
    // keep it from then on.
    same.port = port_;
    // The port was just released by the old server; a short retry covers slow teardown.
    for (int attempt = 0; attempt < 50; ++attempt) {
        options_ = same;
        if (try_start()) {
            ++start_count_;
            return;
        }
        // Fifty tries with 50 ms between them allow about 2.5 s, plus the time the attempts take.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    setup_failure("sshd could not restart on port " + std::to_string(port_) + ": " + log());
}

void SshdFixture::stop() {
    if (pid_ <= 0) return;
    // Sessions run in their own sessions (setsid), so a process-group signal would miss them:
    // end every descendant by pid first, then the listener.
    for (pid_t child : descendants(pid_)) kill(child, SIGKILL);
    // SIGTERM lets the listener close down by itself; the loop below gives it 3 s before SIGKILL.
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    // Zero means the child is still running. Once it has been reaped, or waitpid fails, the loop
    // ends.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

// Includes the output of earlier starts of the same fixture, since the file is not emptied between
// them.
std::string SshdFixture::log() const { return read_text(dir_ / "sshd.log"); }

}  // namespace qv_test
