// The machine probe: output parsing, socket addresses, and probes of machines simulated by
// forced commands of a real sshd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "installer/utils/ssh/log_capture.h"
#include "installer/utils/vm_cluster/vm.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace vm = installer_commons::installer::utils::vm_cluster;
namespace ssh = installer_commons::installer::utils::ssh;
using installer_commons::util::SecretString;
using namespace std::chrono_literals;

namespace {

using qv_test::read_text;

const vm::SocketAddress& test_address() {
    static const vm::SocketAddress a = *vm::SocketAddress::parse("10.0.0.5:22");
    return a;
}

TEST(VmProbeOutput, ParsesFiveLines) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<vm::VmResources> resources;
        std::string message;  // when it fails
    } cases[] = {
        {"example", "4\n8000000\n6000000\n100000000000\n50000000000\n", vm::VmResources{4, 5859, 47683, 7812, 95367}, ""},
        {"sixth line ignored", "4\n8000000\n6000000\n100000000000\n50000000000\nextra\nmore", vm::VmResources{4, 5859, 47683, 7812, 95367}, ""},
        {"crlf", "4\r\n8000000\r\n6000000\r\n100000000000\r\n50000000000\r\n", vm::VmResources{4, 5859, 47683, 7812, 95367}, ""},
        {"blank around", "\n\n  4\n8000000\n6000000\n100000000000\n50000000000\n\n\n", vm::VmResources{4, 5859, 47683, 7812, 95367}, ""},
        {"plus and spaces", "+4\n 8000000 \n6000000\n+100000000000\n50000000000", vm::VmResources{4, 5859, 47683, 7812, 95367}, ""},
        {"small and no disk", "1\n2048\n1023\n0\n0\n", vm::VmResources{1, 0, 0, 2, 0}, ""},
        {"255 cpus", "255\n1\n1\n1\n1", vm::VmResources{255, 0, 0, 0, 0}, ""},
        {"blank among five", "4\n8000000\n\n100000000000\n50000000000\n6", std::nullopt, "Failed to parse available memory"},
        {"minus zero", "-0\n1\n1\n1\n1", std::nullopt, "Failed to parse CPU core count"},
        {"256 cpus", "256\n1\n1\n1\n1", std::nullopt, "Failed to parse CPU core count"},
        {"words", "4 cores\n1\n1\n1\n1", std::nullopt, "Failed to parse CPU core count"},
        {"plus only", "+\n1\n1\n1\n1", std::nullopt, "Failed to parse CPU core count"},
        {"double plus", "4\n++1\n1\n1\n1", std::nullopt, "Failed to parse total memory"},
        {"no MemAvailable", "4\n8000000\n\n100000000000\n50000000000", std::nullopt, "Failed to parse available memory"},
        {"exponent (mawk)", "4\n8000000\n6000000\n2.70553e+11\n8.2584e+10", std::nullopt, "Failed to parse total disk space"},
        {"too large", "4\n1\n1\n1\n18446744073709551616", std::nullopt, "Failed to parse available disk space"},
        {"four lines", "4\n1\n1\n1\n", std::nullopt, "Unexpected resource output from 10.0.0.5:22: expected 5 lines, got 4"},
        {"empty", "", std::nullopt, "Unexpected resource output from 10.0.0.5:22: expected 5 lines, got 0"},
        {"only blanks", " \n\t\n", std::nullopt, "Unexpected resource output from 10.0.0.5:22: expected 5 lines, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = vm::parse_resource_output(c.output, test_address());
        if (c.resources) {
            ASSERT_TRUE(r.has_value()) << r.error().chain();
            EXPECT_EQ(*r, *c.resources);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // The number reader's reason is chained below the line's message.
    auto r = vm::parse_resource_output("4 cores\n1\n1\n1\n1", test_address());
    EXPECT_EQ(r.error().chain(), "Failed to parse CPU core count: invalid digit found in '4 cores'");
}

TEST(VmSocketAddress, ReadsAndWrites) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    } cases[] = {
        {"10.0.0.5:22", "10.0.0.5:22"},
        {"10.0.0.5:0", "10.0.0.5:0"},
        {"[fd00::5]:22", "[fd00::5]:22"},
        {"[FD00:0:0:0:0:0:0:5]:2222", "[fd00::5]:2222"},
        {"[fe80::1%2]:22", "[fe80::1%2]:22"},
        {"[::ffff:10.0.0.5]:22", "[::ffff:10.0.0.5]:22"},
        {"fd00::5:22", nullptr},
        {"node1.local:22", nullptr},
        {" 10.0.0.5:22", nullptr},
        {"10.0.0.5 :22", nullptr},
        {"010.0.0.5:22", nullptr},
        {"10.0.0:22", nullptr},
        {"10.0.0.5:+22", nullptr},
        {"10.0.0.5:65536", nullptr},
        {"[fe80::1%eth0]:22", nullptr},
        {"[fd00::5]22", nullptr},
        {"10.0.0.5:80:22", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = vm::SocketAddress::parse(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(a.has_value()) << a->to_string();
        } else {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->to_string(), c.written);
        }
    }
    EXPECT_EQ(vm::SocketAddress::parse("[fd00::5]:22")->ip_text(), "fd00::5");
}

// Machines simulated by forced commands, one key each.
class VmProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new qv_test::SshdFixture();
        auto add = [](const std::string& name, const std::string& command) {
            auto key = new qv_test::KeyPair(sshd_->make_key(name, qv_test::KeyKind::ed25519));
            sshd_->authorize(*key, command.empty() ? "" : qv_test::SshdFixture::forced_command(command));
            keys_[name] = key;
        };
        add("machine", "printf '4\\n8000000\\n6000000\\n100000000000\\n50000000000\\n'");
        add("exit1", "echo boom >&2; exit 1");
        add("killed", "kill -9 $$");
        add("four", "printf '4\\n1\\n1\\n1\\n'");
        add("hang", "sleep 40");
        add("local", "");
        // Runs the command as sent, with a df that reports disks too big for mawk's print.
        std::filesystem::create_directories(sshd_->dir() / "fakebin");
        std::ofstream(sshd_->dir() / "fakebin" / "df")
            << "#!/bin/sh\n"
               "echo 'Filesystem 1B-blocks Used Available Use% Mounted on'\n"
               "echo '/dev/vda 270553174016 20160876544 82584403968 20% /'\n"
               "echo '/dev/vda 270553174016 20160876544 82584403968 20% /again'\n"
               "echo '/dev/vdb 9007199254740993 0 9007199254740993 0% /big'\n"
               "echo 'tmpfs 1000 0 1000 0% /run'\n";
        std::filesystem::permissions(sshd_->dir() / "fakebin" / "df", std::filesystem::perms::owner_all);
        add("bigdisk", "PATH=" + (sshd_->dir() / "fakebin").string() + ":$PATH; eval \"$SSH_ORIGINAL_COMMAND\"");
        sshd_->start(qv_test::SshdFixture::StartOptions{"127.0.0.1", {"::1"}});
    }
    static void TearDownTestSuite() {
        delete sshd_;
        for (auto& [name, key] : keys_) delete key;
        keys_.clear();
    }

    vm::VmNode node(const std::string& key_name, std::string address = "") const {
        vm::VmNode n;
        n.ssh_user = sshd_->user();
        n.private_key = SecretString(read_text(keys_.at(key_name)->private_key));
        if (address.empty()) address = "127.0.0.1:" + std::to_string(sshd_->port());
        n.address = *vm::SocketAddress::parse(address);
        return n;
    }
    vm::ProbeOptions options(vm::VmNodeState* state = nullptr) const {
        vm::ProbeOptions o;
        o.known_hosts = ssh::KnownHostsStore::open(sshd_->dir() / "known_hosts");
        o.final_state = state;
        return o;
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(sshd_->port()); }

    static qv_test::SshdFixture* sshd_;
    static std::map<std::string, qv_test::KeyPair*> keys_;
};
qv_test::SshdFixture* VmProbe::sshd_ = nullptr;
std::map<std::string, qv_test::KeyPair*> VmProbe::keys_;

TEST_F(VmProbe, ReadsTheMachineAndLogs) {
    qv_test::LogCapture logs;
    vm::VmNodeState state = vm::VmNodeState::Pending;
    auto [address, result] = vm::probe_vm_resources(node("machine"), options(&state));
    EXPECT_EQ(address.to_string(), addr());
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(*result, (vm::VmResources{4, 5859, 47683, 7812, 95367}));
    EXPECT_EQ(state, vm::VmNodeState::Fetched);
    EXPECT_EQ(logs.matching("vm_cluster::vm: Checking SSH connectivity to " + addr() + " (user: " + sshd_->user() + ")").size(), 1u);
    EXPECT_EQ(logs.matching("vm_cluster::vm: ✓ SSH connectivity to " + addr() + " OK (4 CPU, 5859 MB RAM)").size(), 1u);
}

TEST_F(VmProbe, CommandFailures) {
    struct Case {
        const char* key;
        std::string message;
        std::string log;  // a warn record, if any
    } cases[] = {
        {"exit1", "SSH command failed on " + addr() + " (exit Some(1)): boom\n",
         "warning installer_commons::installer::utils::vm_cluster::vm: SSH command on " + addr() + " failed (exit Some(1)): boom"},
        {"killed", "SSH command failed on " + addr() + " (exit None): ",
         "warning installer_commons::installer::utils::vm_cluster::vm: SSH command on " + addr() + " failed (exit None): "},
        {"four", "Unexpected resource output from " + addr() + ": expected 5 lines, got 4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        qv_test::LogCapture logs;
        vm::VmNodeState state = vm::VmNodeState::Pending;
        auto [address, result] = vm::probe_vm_resources(node(c.key), options(&state));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(state, vm::VmNodeState::Failed);
        if (!c.log.empty()) {
            auto records = logs.records();
            EXPECT_NE(std::find(records.begin(), records.end(), c.log), records.end()) << c.log;
        }
    }
}

TEST_F(VmProbe, KeyAndConnectionFailures) {
    {
        // A wrong passphrase fails before any connection (port 1 would refuse it).
        auto key = sshd_->make_key("enc", qv_test::KeyKind::ed25519, "right pass");
        vm::VmNode n = node("machine", "127.0.0.1:1");
        n.private_key = SecretString(read_text(key.private_key));
        n.passphrase = SecretString("wrong pass");
        vm::VmNodeState state{};
        auto [address, result] = vm::probe_vm_resources(std::move(n), options(&state));
        EXPECT_EQ(result.error().message().rfind("Failed to load SSH key: could not decrypt private key (wrong passphrase?): ", 0), 0u)
            << result.error().message();
        EXPECT_EQ(vm::probe_failure_cause(result.error().message()), "key_passphrase");
        EXPECT_EQ(state, vm::VmNodeState::Failed);
    }
    {
        // Not authorised.
        auto stranger = sshd_->make_key("stranger", qv_test::KeyKind::ed25519);
        vm::VmNode n = node("machine");
        n.private_key = SecretString(read_text(stranger.private_key));
        auto [address, result] = vm::probe_vm_resources(std::move(n), options());
        EXPECT_EQ(result.error().message(), "SSH error on " + addr() + ": SSH authentication failed for " +
                                                sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()));
        EXPECT_EQ(vm::probe_failure_cause(result.error().message()), "auth_failed");
    }
    {
        // A machine that never answers ends through the connect time-out: Failed, not TimedOut.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        auto o = options();
        vm::VmNodeState state{};
        o.final_state = &state;
        o.ssh.connect = 600ms;
        auto [address, result] = vm::probe_vm_resources(node("machine", silent), o);
        EXPECT_EQ(result.error().message(), "SSH error on " + silent + ": SSH operation timed out after 600ms");
        EXPECT_EQ(vm::probe_failure_cause(result.error().message()), "timeout");
        EXPECT_EQ(state, vm::VmNodeState::Failed);
        close(fd);
    }
}

// The cause the wizard shows in a machine's row, for each way a real probe fails.
TEST_F(VmProbe, FailureCauses) {
    // A closed port: bound, never listened on, so the connection is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto encrypted = sshd_->make_key("cause-enc", qv_test::KeyKind::ed25519, "right pass");
    struct Case {
        const char* name;
        const char* machine;                    // the forced command's key
        std::string address;
        std::string key_text;                   // empty: that machine's own key
        std::optional<std::string> passphrase;
        const char* cause;
    } cases[] = {
        {"refused", "machine", closed, "", std::nullopt, "connection_refused"},
        {"public key given as the private key", "machine", addr(), read_text(keys_["machine"]->public_key), std::nullopt, "key_format"},
        {"encrypted key without passphrase", "machine", addr(), read_text(encrypted.private_key), std::nullopt, "key_passphrase"},
        {"command exits 1", "exit1", addr(), "", std::nullopt, "command_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm::VmNode n = node(c.machine, c.address);
        if (!c.key_text.empty()) n.private_key = SecretString(c.key_text);
        if (c.passphrase) n.passphrase = SecretString(*c.passphrase);
        auto [address, result] = vm::probe_vm_resources(std::move(n), options());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(vm::probe_failure_cause(result.error().message()), std::string(c.cause)) << result.error().message();
    }
    close(fd);
    // Texts no probe writes, and the host key and other connection failures.
    EXPECT_EQ(vm::probe_failure_cause("SSH error on 10.0.0.5:22: host key rejected for root@10.0.0.5:22"), "host_key_rejected");
    EXPECT_EQ(vm::probe_failure_cause("SSH error on 10.0.0.5:22: failed to connect: root@10.0.0.5:22: No route to host"), "unreachable");
    EXPECT_EQ(vm::probe_failure_cause("SSH connection to 10.0.0.5:22 timed out after 30 seconds"), "timeout");
    EXPECT_EQ(vm::probe_failure_cause("Failed to parse total memory"), "command_failed");
    EXPECT_EQ(vm::probe_failure_cause("SSH probe of 10.0.0.5:22 was cancelled"), "other");
}

TEST_F(VmProbe, HangingCommandTimesOut) {
    qv_test::LogCapture logs;
    auto o = options();
    vm::VmNodeState state{};
    o.final_state = &state;
    o.limit = 1500ms;
    auto start = std::chrono::steady_clock::now();
    auto [address, result] = vm::probe_vm_resources(node("hang"), o);
    auto took = std::chrono::steady_clock::now() - start;
    const std::string text = "SSH connection to " + addr() + " timed out after 1.5 seconds";
    EXPECT_EQ(result.error().message(), text);
    EXPECT_EQ(state, vm::VmNodeState::TimedOut);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 20s);  // the machine's command hangs for 40 s
    EXPECT_EQ(logs.matching("vm_cluster::vm: " + text).size(), 1u);
}

TEST_F(VmProbe, HangingCommandTimesOutAfterThirtySeconds) {
    if (std::getenv("QV_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QV_SLOW_TESTS=1 for the production time limits";
    auto start = std::chrono::steady_clock::now();
    auto [address, result] = vm::probe_vm_resources(node("hang"), options());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error().message(), "SSH connection to " + addr() + " timed out after 30 seconds");
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 38s);  // the machine's command hangs for 40 s
}

TEST_F(VmProbe, TheRealCommandReadsThisMachine) {
    auto [address, result] = vm::probe_vm_resources(node("local"), options());
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    // The machine's nproc counts the CPUs its processes may run on; sshd and its sessions inherit
    // this test's affinity (a run under taskset sees fewer than are online).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(result->cpu, static_cast<std::uint8_t>(CPU_COUNT(&allowed)));
    EXPECT_GT(result->total_memory_mb, 0u);
    EXPECT_LE(result->memory_mb, result->total_memory_mb);
    EXPECT_LE(result->storage_mb, result->total_storage_mb);
}

TEST_F(VmProbe, DiskSumsAreWholeNumbersUnderMawk) {
    // /dev/vda counted once, /dev/vdb beyond 2^53, tmpfs skipped.
    auto [address, result] = vm::probe_vm_resources(node("bigdisk"), options());
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(result->total_storage_mb, (270553174016ull + 9007199254740992ull) >> 20);
    EXPECT_EQ(result->storage_mb, (82584403968ull + 9007199254740992ull) >> 20);
}

TEST_F(VmProbe, Ipv6MachineIsWrittenInBrackets) {
    const std::string v6 = "[::1]:" + std::to_string(sshd_->port());
    qv_test::LogCapture logs;
    auto [address, result] = vm::probe_vm_resources(node("machine", v6), options());
    EXPECT_EQ(address.to_string(), v6);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(logs.matching("✓ SSH connectivity to " + v6 + " OK").size(), 1u);
}

}  // namespace
