// What the machine probe's SSH sessions cost the servers, against OpenSSH's own client running
// the same command on the same machines. Meant to be run from a release build (cmake --preset
// release -DQV_BUILD_TESTS=ON, then the target ssh_session_bench), pinned to a few cores:
//   taskset -c 4-7 build/release/tests/bench/ssh_session_bench [--rounds=N] [--machines=M] [--key=ed25519|rsa]
//                                                            [--sshd-log=FILE] [--stagger-ms=T]
//
// The machines are M loopback addresses (127.0.0.1, 127.0.0.2, ...; default 50) on one port,
// served by Debian's sshd on one configuration: one sshd listens on at most 16 addresses, so
// several run side by side. Each round (default 9 of each, alternating which goes first)
// starts the servers afresh, probes every machine at once, either with the installer's probe
// (fetch_all_vm_resources, its own SSH client) or with one `ssh` process a machine (as
// `xargs -P M ssh` does), waits until every session process has ended, and stops the servers.
// The servers' CPU time for the round is what their session processes used (user + system,
// from wait4 of each server less the server's own run time), so server start-up and the
// waiting in accept() count for neither side. The program prints the medians per session,
// their ranges, the ratio of the medians, and the wall time of each probe. --sshd-log=FILE
// runs the servers with LogLevel DEBUG1 and keeps their log in FILE (what each session
// negotiated and asked for), which costs the servers time of its own. The servers' time is
// also given split into user and system time (the kernel's share: forks, execs, page faults).
// --stagger-ms=T starts each client's sessions one by one, T ms apart: the installer's probe
// of each machine (the same probe as fetch_all_vm_resources makes) and each ssh, so that both
// reach the servers at the same pace; how the servers' cost depends on how many sessions they
// serve at once.
#include "summary.h"
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/utils/ssh/known_hosts.h"
#include "installer/utils/vm_cluster/vm_cluster.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/log.h"

extern char** environ;

using namespace installer_commons;
namespace fs = std::filesystem;
namespace vm = installer::utils::vm_cluster;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t addresses_per_server = 16;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ssh_session_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Starts a program with no input, its output and errors appended to `log`; -1 when it cannot
// be started.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end; its output goes to `log`.
int run(const std::vector<std::string>& args, const fs::path& log) {
    const pid_t pid = spawn(args, log);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Setup {
    fs::path dir;
    fs::path log;  // the servers' log
    std::string user;
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    fs::path key;
    std::string key_text;
    fs::path known_hosts;  // an entry for every machine, for both clients
    std::chrono::milliseconds stagger{0};  // between the starts of a client's sessions
};

// The sshd processes of one round.
class Servers {
public:
    explicit Servers(const Setup& s) {
        for (std::size_t first = 0; first < s.hosts.size(); first += addresses_per_server) {
            std::vector<std::string> args{"/usr/sbin/sshd", "-D", "-e", "-f", (s.dir / "sshd_config").string()};
            for (std::size_t i = first; i < std::min(first + addresses_per_server, s.hosts.size()); ++i)
                args.push_back("-oListenAddress=" + s.hosts[i] + ":" + std::to_string(s.port));
            const pid_t pid = spawn(args, s.log);
            if (pid < 0) die("cannot start sshd");
            pids_.push_back(pid);
        }
        wait_listening(s);
    }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;
    ~Servers() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    struct Cpu {
        double total = 0, system = 0;  // seconds
    };
    // Waits until no server has a session process left, then stops them. Answers the CPU time
    // their session processes used, and its system part.
    Cpu stop() {
        const auto limit = Clock::now() + std::chrono::seconds(30);
        for (pid_t pid : pids_) {
            const auto children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
            while (!trimmed(read_file(children)).empty()) {
                if (Clock::now() > limit) die("session processes did not end");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        Cpu sessions;
        for (pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            siginfo_t info{};
            // Ended but not yet reaped: its own run time can still be read.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) die("waitid failed");
            std::istringstream sched(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
            double own_ns = 0;
            sched >> own_ns;
            // The system time of the children it waited for (the sessions): field 17, cstime.
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string field;
            double cstime_ticks = 0;
            for (int i = 3; i <= 17 && fields >> field; ++i)
                if (i == 17) cstime_ticks = std::stod(field);
            sessions.system += cstime_ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
            rusage usage{};
            int status = 0;
            if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
            const double total = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            sessions.total += total - own_ns / 1e9;
        }
        pids_.clear();
        return sessions;
    }

private:
    // Every address listens when /proc/net/tcp shows it in the LISTEN state.
    void wait_listening(const Setup& s) const {
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, "%04X", s.port);
        std::vector<std::string> wanted;
        for (const auto& host : s.hosts) {
            unsigned a, b, c, d;
            std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
            char entry[32];
            std::snprintf(entry, sizeof entry, "%02X%02X%02X%02X:%s", d, c, b, a, port_hex);
            wanted.push_back(entry);
        }
        const auto limit = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string table = read_file("/proc/net/tcp");
            std::size_t listening = 0;
            for (const auto& w : wanted)
                if (table.find(w + " 00000000:0000 0A") != std::string::npos) ++listening;
            if (listening == wanted.size()) return;
            for (pid_t pid : pids_)
                if (::waitpid(pid, nullptr, WNOHANG) == pid) die("sshd ended at start: see " + s.log.string());
            if (Clock::now() > limit) die("sshd does not listen on every address");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<pid_t> pids_;
};

Setup prepare(const fs::path& dir, std::size_t machines, const std::string& key_type, const std::string& debug_log) {
    Setup s;
    s.dir = dir;
    s.log = debug_log.empty() ? dir / "sshd.log" : fs::path(debug_log);
    for (std::size_t i = 1; i <= machines; ++i) s.hosts.push_back("127.0.0." + std::to_string(i));
    if (geteuid() == 0) ::mkdir("/run/sshd", 0755);
    fs::create_directories(dir / "home");
    const auto log = dir / "setup.log";
    if (run({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", (dir / "host_key").string()}, log) != 0)
        die("ssh-keygen failed: " + read_file(log));
    s.key = dir / "id_client";
    std::vector<std::string> keygen{"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", key_type, "-f", s.key.string()};
    if (key_type == "rsa") keygen.insert(keygen.end(), {"-b", "3072"});
    if (run(keygen, log) != 0) die("ssh-keygen failed: " + read_file(log));
    s.key_text = read_file(s.key);
    {
        std::ofstream(dir / "authorized_keys") << read_file(s.key.string() + ".pub");
    }
    if (passwd* pw = ::getpwuid(::geteuid())) s.user = pw->pw_name;
    else die("no user name for the current uid");
    s.port = qv_test::free_port("127.0.0.1");
    const std::string host_line = trimmed(read_file(dir / "host_key.pub"));
    const std::string host_key = host_line.substr(0, host_line.rfind(' '));  // without the comment
    {
        std::ofstream known(dir / "known_hosts");
        for (const auto& host : s.hosts) known << "[" << host << "]:" << s.port << " " << host_key << "\n";
    }
    s.known_hosts = dir / "known_hosts";
    // As the sshd fixture of the tests: an empty home, so that the login shell reads no
    // profile of the user the benchmark runs as.
    std::ofstream(dir / "sshd_config") << "HostKey " << (dir / "host_key").string() << "\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                       << "SetEnv HOME=" << (dir / "home").string() << "\n"
                                       << "PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                                          "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\nPrintMotd no\nX11Forwarding no\n"
                                          "UseDNS no\nMaxStartups 500\nMaxSessions 100\nLoginGraceTime 60\n"
                                       << "LogLevel " << (debug_log.empty() ? "ERROR" : "DEBUG1") << "\n";
    if (run({"/usr/sbin/sshd", "-t", "-f", (dir / "sshd_config").string()}, log) != 0)
        die("sshd refused the configuration: " + read_file(log));
    return s;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The CPU time (seconds) the probe's clients used: the installer's own process, or the ssh
// processes.
double client_cpu = 0;

// The installer's probe of every machine at once.
void installer_probe(const Setup& s) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto nodes = vm::build_vm_addresses(s.hosts, s.port, s.user, util::SecretString(s.key_text), std::nullopt);
    if (!nodes) die(nodes.error().message());
    vm::ProbeOptions options;
    options.known_hosts = installer::utils::ssh::KnownHostsStore::open(s.known_hosts);
    if (s.stagger.count() == 0) {
        auto results = vm::fetch_all_vm_resources(std::move(*nodes), options);
        if (!results) die(results.error().message());
        for (const auto& [address, result] : *results)
            if (!result) die(address.to_string() + ": " + result.error().message());
        if (results->size() != s.hosts.size()) die("a machine is missing from the results");
    } else {
        // The same probe of each machine, started one after the other.
        std::vector<vm::ProbeOutcome> outcomes(nodes->size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < nodes->size(); ++i) {
            if (i) std::this_thread::sleep_for(s.stagger);
            threads.emplace_back([&, i] { outcomes[i] = vm::probe_vm_resources(std::move((*nodes)[i]), options); });
        }
        for (auto& t : threads) t.join();
        for (const auto& [address, result] : outcomes)
            if (!result) die(address.to_string() + ": " + result.error().message());
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    client_cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
}

// One `ssh` a machine, all at once, as `xargs -P` starts them; the same command, key and
// host-key check as the installer.
void openssh_probe(const Setup& s) {
    std::vector<pid_t> pids;
    const std::string command(vm::resource_command);
    const auto out = s.dir / "ssh.out";
    for (const auto& host : s.hosts) {
        if (!pids.empty() && s.stagger.count() > 0) std::this_thread::sleep_for(s.stagger);
        std::vector<std::string> args{"/usr/bin/ssh", "-F", "/dev/null", "-i", s.key.string(),
                                      "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                      "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + s.known_hosts.string(),
                                      "-o", "GlobalKnownHostsFile=/dev/null", "-p", std::to_string(s.port),
                                      "-l", s.user, host, command};
        const pid_t pid = spawn(args, out);
        if (pid < 0) die("cannot start ssh");
        pids.push_back(pid);
    }
    bool ok = true;
    client_cpu = 0;
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        client_cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) die("an ssh failed: " + read_file(out));
    fs::remove(out);
}

struct Round {
    double server_cpu_ms_per_session = 0;
    double server_system_ms_per_session = 0;
    double client_cpu_ms_per_session = 0;
    double wall_ms = 0;
};

template <typename Probe>
Round measure(const Setup& s, Probe probe) {
    Servers servers(s);
    const auto start = Clock::now();
    probe(s);
    Round r;
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.client_cpu_ms_per_session = client_cpu * 1000 / static_cast<double>(s.hosts.size());
    const Servers::Cpu cpu = servers.stop();
    r.server_cpu_ms_per_session = cpu.total * 1000 / static_cast<double>(s.hosts.size());
    r.server_system_ms_per_session = cpu.system * 1000 / static_cast<double>(s.hosts.size());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    std::size_t machines = 50;
    std::string key_type = "ed25519";
    std::string debug_log;
    long stagger_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.starts_with("--machines=")) machines = std::clamp<std::size_t>(std::strtoul(a.c_str() + 11, nullptr, 10), 1, 200);
        else if (a == "--key=ed25519" || a == "--key=rsa") key_type = a.substr(6);
        else if (a.starts_with("--sshd-log=")) debug_log = fs::absolute(a.substr(11)).string();
        else if (a.starts_with("--stagger-ms=")) stagger_ms = std::max(0L, std::atol(a.c_str() + 13));
        else die("usage: ssh_session_bench [--rounds=N] [--machines=M] [--key=ed25519|rsa] [--sshd-log=FILE] [--stagger-ms=T]");
    }
    log::set_filter("off");
    qv_test::TempDir dir;
    Setup s = prepare(dir.path, machines, key_type, debug_log);
    s.stagger = std::chrono::milliseconds(stagger_ms);

    // One of each first, unmeasured.
    measure(s, installer_probe);
    measure(s, openssh_probe);
    std::vector<double> p_cpu, b_cpu, p_sys, b_sys, p_wall, b_wall, p_client, b_client;
    alternate(
        rounds,
        [&] {
            const Round r = measure(s, installer_probe);
            p_cpu.push_back(r.server_cpu_ms_per_session);
            p_sys.push_back(r.server_system_ms_per_session);
            p_client.push_back(r.client_cpu_ms_per_session);
            p_wall.push_back(r.wall_ms);
        },
        [&] {
            const Round r = measure(s, openssh_probe);
            b_cpu.push_back(r.server_cpu_ms_per_session);
            b_sys.push_back(r.server_system_ms_per_session);
            b_client.push_back(r.client_cpu_ms_per_session);
            b_wall.push_back(r.wall_ms);
        });
    const Summary pc = summarise(p_cpu), bc = summarise(b_cpu), pw = summarise(p_wall), bw = summarise(b_wall);
    std::printf("%zu machines (%s client key), %d alternating rounds (median, min-max)%s\n", machines, key_type.c_str(),
                rounds, stagger_ms ? (", sessions started " + std::to_string(stagger_ms) + " ms apart").c_str() : "");
    std::printf("server CPU per session   installer %7.2f ms (%.2f-%.2f)   ssh %7.2f ms (%.2f-%.2f)   ratio %.3f\n",
                pc.median, pc.min, pc.max, bc.median, bc.min, bc.max, pc.median / bc.median);
    const Summary ps = summarise(p_sys), bs = summarise(b_sys);
    std::printf("  of which system time   installer %7.2f ms (%.2f-%.2f)   ssh %7.2f ms (%.2f-%.2f)   ratio %.3f\n",
                ps.median, ps.min, ps.max, bs.median, bs.min, bs.max, ps.median / bs.median);
    auto user = [](std::vector<double> total, const std::vector<double>& system) {
        for (std::size_t i = 0; i < total.size(); ++i) total[i] -= system[i];
        return summarise(std::move(total));
    };
    const Summary pu = user(p_cpu, p_sys), bu = user(b_cpu, b_sys);
    std::printf("  and user time          installer %7.2f ms (%.2f-%.2f)   ssh %7.2f ms (%.2f-%.2f)   ratio %.3f\n",
                pu.median, pu.min, pu.max, bu.median, bu.min, bu.max, pu.median / bu.median);
    const Summary pcl = summarise(p_client), bcl = summarise(b_client);
    std::printf("client CPU per session   installer %7.2f ms (%.2f-%.2f)   ssh %7.2f ms (%.2f-%.2f)   ratio %.3f\n",
                pcl.median, pcl.min, pcl.max, bcl.median, bcl.min, bcl.max, pcl.median / bcl.median);
    std::printf("wall time of the probe   installer %7.1f ms (%.1f-%.1f)   ssh %7.1f ms (%.1f-%.1f)   ratio %.3f\n",
                pw.median, pw.min, pw.max, bw.median, bw.min, bw.max, pw.median / bw.median);
    return 0;
}
