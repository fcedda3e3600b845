// Benchmark (run with QV_BENCHMARK=1): 50 loopback machines (sshd on 50 addresses of
// 127.0.0.0/8) checked by the machine-resources command and by Ansible, every side timed as a
// whole process started cold: `installer-invoke fetch_vm_cluster_resources` against
// `ansible -f 50 -m raw` (the same one remote shell command as the probe) and
// `ansible -f 50 -m command -a nproc`, interleaved, three runs each. Every run starts without a
// host-key record and records the 50 keys, as a first check of new machines does.
//
// A second round repeats it against saturated servers: every sshd (and every session it starts)
// on one processor at the lowest priority beside busy loops on that processor (QV_BENCHMARK_HOGS,
// default 8), and adds a plain fan-out of 50 `ssh` processes. It reports how many machines
// each side returned.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/utils/vm_cluster/vm.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "../test_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int machines = 50;

std::string machine(int i) { return "127.0.0." + std::to_string(i); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Outcome {
    double seconds = 0;
    int returned = 0;  // machines that answered with their figures
};

// The 50 machines: sshd listens on at most 16 addresses, so four servers share the 50 on one
// port number. With `cpu` set, the servers and everything they start run on that processor only,
// at nice 19.
class FiftyMachines {
public:
    explicit FiftyMachines(std::optional<int> cpu) {
        cpu_set_t saved;
        sched_getaffinity(0, sizeof saved, &saved);
        const int saved_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        if (cpu) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(*cpu, &one);
            sched_setaffinity(0, sizeof one, &one);  // this thread only; the servers inherit it
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
        }
        servers_.push_back(std::make_unique<qv_test::SshdFixture>());
        key_ = servers_.front()->make_key("id", qv_test::KeyKind::ed25519);
        for (int first = 1; first <= machines; first += 16) {
            if (first > 1) servers_.push_back(std::make_unique<qv_test::SshdFixture>());
            qv_test::SshdFixture::StartOptions start;
            start.listen_host = machine(first);
            for (int i = first + 1; i < first + 16 && i <= machines; ++i) start.extra_listen_hosts.push_back(machine(i));
            if (first > 1) start.port = servers_.front()->port();
            servers_.back()->authorize(key_);
            servers_.back()->start(start);
        }
        if (cpu) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), saved_nice);
            sched_setaffinity(0, sizeof saved, &saved);
        }
    }

    std::uint16_t port() const { return servers_.front()->port(); }
    const std::string& user() const { return servers_.front()->user(); }
    const qv_test::KeyPair& key() const { return key_; }

private:
    std::vector<std::unique_ptr<qv_test::SshdFixture>> servers_;
    qv_test::KeyPair key_;
};

// Busy loops pinned to one processor, ended with the object.
class Hogs {
public:
    Hogs(int cpu, int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
                volatile unsigned long n = 0;
                for (;;) n = n + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Hogs() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

class Runs {
public:
    explicit Runs(const FiftyMachines& fleet) : fleet_(fleet) {
        std::ofstream(dir_.path / "ansible.cfg") << "";
        std::ofstream inventory(dir_.path / "inventory.ini");
        inventory << "[all]\n";
        for (int i = 1; i <= machines; ++i) inventory << machine(i) << " ansible_port=" << fleet.port() << "\n";
    }

    // A fresh folder for one run (state directory, home, host-key record).
    fs::path fresh(const std::string& name) {
        const fs::path path = dir_.path / (name + "-" + std::to_string(++count_));
        fs::create_directories(path);
        return path;
    }

    Outcome installer() {
        const fs::path state = fresh("installer");
        json nodes = json::array();
        for (int i = 1; i <= machines; ++i) nodes.push_back({{"hostname", machine(i)}});
        const json args = {{"params",
                            {{"vm_nodes", nodes},
                             {"ssh_user", fleet_.user()},
                             {"ssh_private_key_path", fleet_.key().private_key.string()},
                             {"ssh_private_key_password", nullptr},
                             {"ssh_port", std::to_string(fleet_.port())}}}};
        const auto t0 = std::chrono::steady_clock::now();
        auto r = qv_test::run({QV_INVOKE_BIN, "fetch_vm_cluster_resources", args.dump()},
                              {{"INSTALLER_STATE_DIR", state.string()}, {"HOME", state.string()}},
                              std::chrono::minutes(10));
        Outcome out{seconds_since(t0), 0};
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status == 0) {
            const auto answer = json::parse(r.out);
            for (const auto& [address, member] : answer.items()) out.returned += member["status"] == "success";
            if (out.returned < machines) first_error_ = answer.begin().value().dump();
        }
        return out;
    }

    // `ansible all -f 50 -m MODULE -a ARGS`, recording the keys as the probe does.
    Outcome ansible(const std::string& module, const std::string& module_args) {
        const fs::path home = fresh("ansible-" + module);
        const std::string ssh_args = "-o ControlMaster=no -o UserKnownHostsFile=" + (home / "known_hosts").string() +
                                     " -o StrictHostKeyChecking=accept-new";
        const auto t0 = std::chrono::steady_clock::now();
        auto r = qv_test::run({"/usr/bin/ansible", "-i", (dir_.path / "inventory.ini").string(), "-f", "50", "all",
                               "-m", module, "-a", module_args, "-u", fleet_.user(), "--private-key",
                               fleet_.key().private_key.string()},
                              {{"HOME", home.string()},
                               {"ANSIBLE_CONFIG", (dir_.path / "ansible.cfg").string()},
                               {"ANSIBLE_HOST_KEY_CHECKING", "True"},
                               {"ANSIBLE_SSH_ARGS", ssh_args},
                               {"ANSIBLE_PYTHON_INTERPRETER", "/usr/bin/python3"},
                               {"ANSIBLE_LOCAL_TEMP", (home / "tmp").string()},
                               {"ANSIBLE_NOCOLOR", "1"},
                               {"SSH_AUTH_SOCK", std::nullopt}},
                              std::chrono::minutes(10));
        Outcome out{seconds_since(t0), 0};
        static const std::regex ok("^127\\.0\\.0\\.[0-9]+ \\| (CHANGED|SUCCESS) \\|");
        std::size_t at = 0;
        while (at < r.out.size()) {
            const std::size_t end = std::min(r.out.find('\n', at), r.out.size());
            if (std::regex_search(r.out.substr(at, end - at), ok)) ++out.returned;
            at = end + 1;
        }
        return out;
    }

    // 50 `ssh` processes at once, each running the probe's command.
    Outcome ssh_fan_out() {
        const fs::path home = fresh("ssh");
        const auto env = qv_test::environment_with({{"HOME", home.string()}, {"SSH_AUTH_SOCK", std::nullopt}});
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<qv_test::Process>> clients;
        for (int i = 1; i <= machines; ++i)
            clients.push_back(std::make_unique<qv_test::Process>(
                std::vector<std::string>{"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                         "UserKnownHostsFile=" + (home / "known_hosts").string(), "-o",
                                         "StrictHostKeyChecking=accept-new", "-o", "IdentitiesOnly=yes", "-i",
                                         fleet_.key().private_key.string(), "-p", std::to_string(fleet_.port()),
                                         "-l", fleet_.user(), machine(i),
                                         std::string(installer_commons::installer::utils::vm_cluster::resource_command)},
                env));
        Outcome out;
        for (auto& client : clients) out.returned += client->wait_for(std::chrono::minutes(10)).status == 0;
        out.seconds = seconds_since(t0);
        return out;
    }

    const std::string& first_error() const { return first_error_; }

private:
    const FiftyMachines& fleet_;
    qv_test::TempDir dir_;
    int count_ = 0;
    std::string first_error_;
};

struct Side {
    std::string name;
    std::function<Outcome(Runs&)> run;
    std::vector<Outcome> outcomes;
};

void report(const std::string& title, const std::vector<Side>& sides) {
    std::printf("%s\n", title.c_str());
    for (const auto& side : sides) {
        std::printf("  %-44s", side.name.c_str());
        for (const auto& o : side.outcomes) std::printf("  %7.2f s (%2d/%d)", o.seconds, o.returned, machines);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Three rounds; the order of the sides turns by one each round so that none always goes first.
void interleave(Runs& runs, std::vector<Side>& sides) {
    for (std::size_t round = 0; round < 3; ++round)
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(round + k) % sides.size()];
            side.outcomes.push_back(side.run(runs));
        }
}

std::vector<Side> sides(bool with_ssh) {
    const std::string probe(installer_commons::installer::utils::vm_cluster::resource_command);
    std::vector<Side> out{
        {"installer-invoke fetch_vm_cluster_resources", [](Runs& r) { return r.installer(); }, {}},
        {"ansible -f 50 -m raw (the probe's command)", [probe](Runs& r) { return r.ansible("raw", probe); }, {}},
        {"ansible -f 50 -m command -a nproc", [](Runs& r) { return r.ansible("command", "nproc"); }, {}},
    };
    if (with_ssh) out.push_back({"50 x ssh (the probe's command)", [](Runs& r) { return r.ssh_fan_out(); }, {}});
    return out;
}

TEST(FetchVmClusterResourcesBenchmark, FiftyMachinesAgainstAnsibleAsWholeProcesses) {
    if (std::getenv("QV_BENCHMARK") == nullptr) GTEST_SKIP() << "set QV_BENCHMARK=1 to run the benchmark";
    {
        FiftyMachines fleet(std::nullopt);
        Runs runs(fleet);
        auto all = sides(false);
        interleave(runs, all);
        report("50 machines, idle servers (cold, interleaved, 3 runs each):", all);
        for (const auto& side : all)
            for (const auto& o : side.outcomes) EXPECT_EQ(o.returned, machines) << side.name;
    }

    // Saturated servers: the last processor this process may use.
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    const char* hogs_text = std::getenv("QV_BENCHMARK_HOGS");
    const int hog_count = hogs_text ? std::atoi(hogs_text) : 8;
    FiftyMachines fleet(cpu);
    Hogs hogs(cpu, hog_count);
    Runs runs(fleet);
    auto all = sides(true);
    interleave(runs, all);
    report("50 machines, servers on CPU " + std::to_string(cpu) + " at nice 19 beside " + std::to_string(hog_count) +
               " busy loops (cold, interleaved, 3 runs each):",
           all);
    if (!runs.first_error().empty()) std::printf("  first machine of the installer's last short answer: %s\n",
                                                 runs.first_error().c_str());
}

}  // namespace
