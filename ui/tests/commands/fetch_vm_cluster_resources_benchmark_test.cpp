// Benchmark (run with QV_BENCHMARK=1): 50 loopback machines (one sshd on 50 addresses of
// 127.0.0.0/8) checked by the machine-resources command, against
// `ansible -f 50 all -m command -a nproc` over the same machines, timed in one run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "commands/fetch_vm_cluster_resources.h"
#include "support/sshd_fixture.h"

namespace cmd = installer_ui::commands;
namespace ssh = installer_commons::installer::utils::ssh;
using nlohmann::json;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(FetchVmClusterResourcesBenchmark, FiftyMachinesAgainstAnsible) {
    if (std::getenv("QV_BENCHMARK") == nullptr) GTEST_SKIP() << "set QV_BENCHMARK=1 to run the benchmark";
    constexpr int machines = 50;
    // sshd listens on at most 16 addresses, so four servers share the 50 on one port number.
    std::vector<std::unique_ptr<qv_test::SshdFixture>> servers;
    servers.push_back(std::make_unique<qv_test::SshdFixture>());
    qv_test::SshdFixture& sshd = *servers.front();
    auto key = sshd.make_key("id", qv_test::KeyKind::ed25519);
    for (int first = 1; first <= machines; first += 16) {
        if (first > 1) servers.push_back(std::make_unique<qv_test::SshdFixture>());
        qv_test::SshdFixture::StartOptions start;
        start.listen_host = "127.0.0." + std::to_string(first);
        for (int i = first + 1; i < first + 16 && i <= machines; ++i)
            start.extra_listen_hosts.push_back("127.0.0." + std::to_string(i));
        if (first > 1) start.port = sshd.port();
        servers.back()->authorize(key);
        servers.back()->start(start);
    }

    cmd::FetchVmClusterResourcesOptions options;
    options.probe.known_hosts = ssh::KnownHostsStore::open(sshd.dir() / "known_hosts");
    auto run = [&](int count) {
        json nodes = json::array();
        for (int i = 1; i <= count; ++i) nodes.push_back({{"hostname", "127.0.0." + std::to_string(i)}});
        json args = {{"params",
                      {{"vm_nodes", nodes},
                       {"ssh_user", sshd.user()},
                       {"ssh_private_key_path", key.private_key.string()},
                       {"ssh_private_key_password", nullptr},
                       {"ssh_port", std::to_string(sshd.port())}}}};
        auto t0 = std::chrono::steady_clock::now();
        auto answer = cmd::run_fetch_vm_cluster_resources(args, options);
        double took = seconds_since(t0);
        EXPECT_TRUE(answer.has_value());
        if (answer) {
            EXPECT_EQ(answer->size(), static_cast<std::size_t>(count));
            for (auto& [k, v] : answer->items()) EXPECT_EQ(v["status"], "success") << k << " " << v.dump();
        }
        return took;
    };
    run(machines);  // records the host keys; not timed
    const double one = run(1);
    const double fifty = run(machines);

    std::ofstream inventory(sshd.dir() / "inventory.ini");
    inventory << "[all]\n";
    for (int i = 1; i <= machines; ++i) inventory << "127.0.0." << i << " ansible_port=" << sshd.port() << "\n";
    inventory.close();
    const std::string command =
        "ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_SSH_ARGS='-o ControlMaster=no -o UserKnownHostsFile=/dev/null' "
        "ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_LOCAL_TEMP='" + (sshd.dir() / "ansible-tmp").string() +
        "' ANSIBLE_REMOTE_TEMP='" + (sshd.dir() / "ansible-remote-tmp").string() +
        "' ansible -i '" + (sshd.dir() / "inventory.ini").string() + "' -f 50 all -m command -a nproc -u " +
        sshd.user() + " --private-key '" + key.private_key.string() + "' > '" + (sshd.dir() / "ansible.log").string() +
        "' 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    const double ansible = seconds_since(t0);
    EXPECT_EQ(status, 0) << command;

    std::printf("fetch_vm_cluster_resources: 1 machine %.3f s, %d machines %.3f s, ratio %.2f\n", one, machines, fifty,
                fifty / one);
    std::printf("ansible -f 50 all -m command -a nproc: %d machines %.3f s; ratio to ansible %.3f\n", machines, ansible,
                fifty / ansible);
}

}  // namespace
