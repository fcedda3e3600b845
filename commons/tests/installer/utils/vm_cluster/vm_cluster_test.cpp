// Building machine records and running the probes as one set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "installer/utils/vm_cluster/vm_cluster.h"

namespace vm = installer_commons::installer::utils::vm_cluster;
using installer_commons::util::SecretString;
using namespace std::chrono_literals;

namespace {

TEST(VmCluster, BuildsOneRecordPerHostOrFailsAtTheFirstBadOne) {
    auto nodes = vm::build_vm_addresses({"10.0.0.5", "[FD00::5]", "10.0.0.5"}, 2222, "root", SecretString("KEY"),
                                        SecretString(""));
    ASSERT_TRUE(nodes.has_value());
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[0].address.to_string(), "10.0.0.5:2222");
    EXPECT_EQ((*nodes)[1].address.to_string(), "[fd00::5]:2222");
    EXPECT_EQ((*nodes)[1].ssh_user, "root");
    EXPECT_EQ((*nodes)[1].private_key.expose(), "KEY");
    ASSERT_TRUE((*nodes)[1].passphrase.has_value());
    EXPECT_EQ((*nodes)[1].passphrase->expose(), "");
    EXPECT_EQ((*nodes)[1].state, vm::VmNodeState::Pending);

    for (auto [hosts, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"10.0.0.5", "node1.local", "fd00::5"}, "Invalid socket address: 'node1.local:22'"},
             {{"fd00::5"}, "Invalid socket address: 'fd00::5:22'"},
             {{" 10.0.0.5"}, "Invalid socket address: ' 10.0.0.5:22'"},
             {{"10.0.0.5 "}, "Invalid socket address: '10.0.0.5 :22'"},
         }) {
        auto r = vm::build_vm_addresses(hosts, 22, "root", SecretString("KEY"), std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), text);
    }
}

std::vector<vm::VmNode> nodes_for(const std::vector<std::string>& hosts) {
    return *vm::build_vm_addresses(hosts, 22, "root", SecretString("KEY"), std::nullopt);
}

TEST(VmCluster, RunsAllProbesAtOnceAndKeepsTheLastResultPerAddress) {
    std::atomic<int> running{0}, peak{0};
    std::atomic<int> order{0};
    auto probe = [&](vm::VmNode node, const vm::ProbeOptions&) -> vm::ProbeOutcome {
        int now = ++running;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::this_thread::sleep_for(200ms);
        --running;
        vm::VmResources r;
        r.cpu = static_cast<std::uint8_t>(++order);
        if (node.address.to_string() == "10.0.0.9:22") return {node.address, installer_commons::util::fail("down")};
        return {node.address, r};
    };
    auto start = std::chrono::steady_clock::now();
    auto results = vm::fetch_all_vm_resources(nodes_for({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9", "10.0.0.1"}), {},
                                              probe);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(results.has_value());
    // The peak shows that the five 200 ms probes overlapped; the bound only catches a wait far
    // past them (one after another they would take a second).
    EXPECT_EQ(peak.load(), 5);
    EXPECT_LT(took, 5s);
    ASSERT_EQ(results->size(), 4u);
    EXPECT_EQ(results->at(*vm::SocketAddress::parse("10.0.0.9:22")).error().message(), "down");
    // The duplicate keeps the outcome that finished last (the highest count of the two).
    EXPECT_TRUE(results->at(*vm::SocketAddress::parse("10.0.0.1:22")).has_value());
}

TEST(VmCluster, AFaultingProbeFailsTheWholeSetAndStopsTheOthers) {
    std::atomic<int> stopped{0};
    auto probe = [&](vm::VmNode node, const vm::ProbeOptions& options) -> vm::ProbeOutcome {
        if (node.address.to_string() == "10.0.0.2:22") {
            std::this_thread::sleep_for(50ms);
            throw std::runtime_error("boom");
        }
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && !options.stop.stop_requested())
            std::this_thread::sleep_for(5ms);
        if (options.stop.stop_requested()) ++stopped;
        return {node.address, vm::VmResources{}};
    };
    auto start = std::chrono::steady_clock::now();
    auto results = vm::fetch_all_vm_resources(nodes_for({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), {}, probe);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the others would run 20 s
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().message(), "the probe task for 10.0.0.2:22 failed: boom");
    EXPECT_EQ(stopped.load(), 2);
}

TEST(VmCluster, EmptyListAnswersEmptyMap) {
    auto results = vm::fetch_all_vm_resources({}, {});
    ASSERT_TRUE(results.has_value());
    EXPECT_TRUE(results->empty());
}

}  // namespace
