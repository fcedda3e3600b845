// The machine-resources command: argument reading, the command's own failures, and real
// probes of sshd machines on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "commands/fetch_vm_cluster_resources.h"
#include "support/sshd_fixture.h"

namespace cmd = installer_ui::commands;
namespace ssh = installer_commons::installer::utils::ssh;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Text that is not a plain decimal number up to 65535 falls back to 22 instead of failing, so
// "65535" is kept and "65536" gives 22. One leading plus is accepted, two are not, and "0" stays
// 0. The cases " 22" and "22 " give 22 whether spaces are trimmed or refused;
// PortTextSelectsThePort tells the two apart with another port.
TEST(FetchVmClusterResourcesArgs, PortText) {
    struct Case {
        std::optional<std::string> text;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 22}, {"", 22},    {"2222", 2222}, {"+2222", 2222}, {" 22", 22},   {"22 ", 22},
        {"abc", 22},        {"70000", 22}, {"65535", 65535}, {"65536", 22}, {"0", 0},      {"++1", 22},
        {"-1", 22},         {"+", 22},   {"0022", 22},   {"99999999999999999999", 22},
    };
    for (const auto& c : cases) {
        // The placeholder keeps the absent text apart from the empty one in a failure message.
        SCOPED_TRACE(c.text.value_or("<null>"));
        EXPECT_EQ(cmd::ssh_port_or_default(c.text), c.port);
    }
}

TEST(FetchVmClusterResourcesArgs, ReadsObjectsAndArraysAndRefusesWrongShapes) {
    // A machine may be an object with `hostname` or an array holding just the name, and both forms
    // can stand in one list. Unknown keys, here `extra` and `autoFilled`, are ignored.
    auto ok = cmd::read_fetch_vm_cluster_resources_params(json::parse(R"({
        "vm_nodes": [{"hostname": "10.0.0.5", "extra": 1}, ["10.0.0.6"]], "ssh_user": "root",
        "ssh_private_key_path": "~/k", "ssh_private_key_password": "", "autoFilled": true})"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->vm_nodes, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    // An empty password is kept as a present value, while null in the array form below reads as no
    // password at all.
    ASSERT_TRUE(ok->ssh_private_key_password.has_value());
    EXPECT_EQ(ok->ssh_private_key_password->expose(), "");
    EXPECT_FALSE(ok->ssh_port.has_value());

    // The array form goes by position: machines, user, key path, password, port. It needs all five
    // elements, so the four-element case below is refused, whereas the object above may leave out
    // `ssh_port`.
    auto arr = cmd::read_fetch_vm_cluster_resources_params(json::parse(R"([[], "u", "/k", null, "2222"])"));
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->ssh_port, "2222");
    EXPECT_FALSE(arr->ssh_private_key_password.has_value());

    // The messages are compared whole, because the command passes them on to its caller behind a
    // fixed prefix. A fault inside a machine names its index, as in `vm_nodes[0]`.
    struct Case {
        const char* params;
        const char* message;
    } cases[] = {
        {R"({"vm_nodes": [], "ssh_private_key_path": "/k"})", "missing field `ssh_user`"},
        {R"({"vm_nodes": [], "ssh_user": "u", "ssh_private_key_path": "/k", "ssh_port": 22})",
         "invalid type for `ssh_port`: a number, expected a string or null"},
        {R"({"vm_nodes": [{"host": "x"}], "ssh_user": "u", "ssh_private_key_path": "/k"})",
         "missing field `hostname` in `vm_nodes[0]`"},
        {R"({"vm_nodes": "10.0.0.5", "ssh_user": "u", "ssh_private_key_path": "/k"})",
         "invalid type for `vm_nodes`: a string, expected an array"},
        {R"([[], "u", "/k", null])", "invalid length 4, expected an array of 5 elements"},
        {R"("params")", "invalid type for `params`: a string, expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto r = cmd::read_fetch_vm_cluster_resources_params(json::parse(c.params));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
    }

    // The command puts its own name and the argument's in front of the reader's message. A missing
    // `params` key is reported in different words from a field missing inside it.
    auto missing = cmd::run_fetch_vm_cluster_resources(json::object());
    EXPECT_EQ(missing.error(), "invalid args `params` for command `fetch_vm_cluster_resources`: command "
                               "fetch_vm_cluster_resources missing required key params");
    auto bad = cmd::run_fetch_vm_cluster_resources(json::parse(R"({"params": {"vm_nodes": []}})"));
    EXPECT_EQ(bad.error(), "invalid args `params` for command `fetch_vm_cluster_resources`: missing field `ssh_user`");
}

// Two machines: one answers fixed figures, one hangs after login. Both accept one key.
class FetchVmClusterResources : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share both servers and the key. The good server
    // must start first, because the hanging one takes over its port number.
    static void SetUpTestSuite() {
        good_ = new qv_test::SshdFixture();
        hang_ = new qv_test::SshdFixture();
        key_ = new qv_test::KeyPair(good_->make_key("id", qv_test::KeyKind::ed25519));
        // A forced command runs in place of whatever the client asks for, so the figures do not
        // depend on the real machine. The doubled backslashes leave \n for the remote printf,
        // which prints five lines.
        good_->authorize(*key_, qv_test::SshdFixture::forced_command(
                                    "printf '4\\n8000000\\n6000000\\n100000000000\\n50000000000\\n'"));
        hang_->authorize(*key_, qv_test::SshdFixture::forced_command("sleep 600"));
        // One server on three addresses counts as three machines, including an IPv6 one.
        good_->start(qv_test::SshdFixture::StartOptions{"127.0.0.1", {"::1", "127.0.0.2"}});
        // The same port number on another loopback address, so one call reaches both.
        hang_->start(qv_test::SshdFixture::StartOptions{"127.0.0.3", {}, good_->port()});
    }
    static void TearDownTestSuite() {
        delete good_;
        delete hang_;
        delete key_;
    }
    // The host-key record lives in the good server's folder, so every test that uses these options
    // works on the same file.
    cmd::FetchVmClusterResourcesOptions options() const {
        cmd::FetchVmClusterResourcesOptions o;
        o.probe.known_hosts = ssh::KnownHostsStore::open(good_->dir() / "known_hosts");
        return o;
    }
    // Nodes and port are raw JSON so that a test can also send null or a number as the port.
    json params(json nodes, json port) const {
        return {{"params",
                 {{"vm_nodes", nodes},
                  {"ssh_user", good_->user()},
                  {"ssh_private_key_path", key_->private_key.string()},
                  {"ssh_private_key_password", nullptr},
                  {"ssh_port", port}}}};
    }
    static std::string port_text(const qv_test::SshdFixture& s) { return std::to_string(s.port()); }

    // Static because SetUpTestSuite fills them before the first test object exists.
    static qv_test::SshdFixture *good_, *hang_;
    static qv_test::KeyPair* key_;
};
qv_test::SshdFixture *FetchVmClusterResources::good_, *FetchVmClusterResources::hang_;
qv_test::KeyPair* FetchVmClusterResources::key_;

// The printed figures after conversion, rounded down: 8000000 / 1024 = 7812.5 gives 7812 and
// 6000000 / 1024 gives 5859; 100000000000 / 1048576 gives 95367 and 50000000000 / 1048576 gives
// 47683.
const json good_resources = json::parse(
    R"({"cpu": 4, "memory_mb": 5859, "storage_mb": 47683, "total_memory_mb": 7812, "total_storage_mb": 95367})");

TEST_F(FetchVmClusterResources, AnswersOneMemberPerMachine) {
    const std::string p = port_text(*good_);
    auto answer = cmd::run_fetch_vm_cluster_resources(
        params(json::array({{{"hostname", "127.0.0.1"}},
                            {{"hostname", "[::1]"}},
                            {{"hostname", "[0:0:0:0:0:0:0:1]"}},
                            {{"hostname", "127.0.0.2"}},
                            {{"hostname", "127.0.0.2"}}}),
               "+" + p),
        options());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(answer->size(), 3u) << answer->dump();
    for (const std::string& key : {"127.0.0.1:" + p, "[::1]:" + p, "127.0.0.2:" + p}) {
        SCOPED_TRACE(key);
        // Checked first because operator[] would add a null member for a missing key.
        ASSERT_TRUE(answer->contains(key)) << answer->dump();
        // Compared as text, so the order of members counts: `status` comes before `resources`,
        // which an object sorted by key would not give.
        EXPECT_EQ((*answer)[key].dump(), R"({"status":"success","resources":)" + good_resources.dump() + "}");
    }
}

TEST_F(FetchVmClusterResources, AHangingMachineFailsAloneAfterTheLimit) {
    const std::string p = port_text(*good_);
    // With different ports the call would not reach the hanging server, and the timeout would not
    // be tested.
    ASSERT_EQ(hang_->port(), good_->port());
    auto o = options();
    // Long enough for the two good machines on a loaded 2-core machine; the hanging one sleeps
    // far beyond it.
    o.probe.limit = 20s;
    auto start = std::chrono::steady_clock::now();
    auto answer = cmd::run_fetch_vm_cluster_resources(
        params(json::array({{{"hostname", "127.0.0.1"}}, {{"hostname", "127.0.0.3"}}, {{"hostname", "127.0.0.2"}}}), p),
        o);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ((*answer)["127.0.0.3:" + p].dump(),
              R"({"status":"error","message":"SSH connection to 127.0.0.3:)" + p + R"( timed out after 20 seconds"})");
    EXPECT_EQ((*answer)["127.0.0.1:" + p]["status"], "success");
    EXPECT_EQ((*answer)["127.0.0.2:" + p]["status"], "success");
    // The call waits for its slowest machine up to the limit. The upper bound stays far below the
    // remote sleep of 600 seconds, so passing it shows that the limit ended the wait.
    EXPECT_GE(took, 20s);
    EXPECT_LT(took, 120s);
}

TEST_F(FetchVmClusterResources, CommandFailures) {
    const std::string p = port_text(*good_);
    const auto dir = good_->dir();
    // The byte 0x82 cannot follow 0x30 in UTF-8 text, so the file opens and reads but fails the
    // text check.
    std::ofstream(dir / "der_key", std::ios::binary) << std::string("\x30\x82\x04\xa4\xff", 5);
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
    // only tells whether HOME was set, so that an unset variable is not left behind as an empty
    // one.
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", dir.c_str(), 1);
    std::filesystem::copy_file(key_->private_key, dir / "home_key", std::filesystem::copy_options::overwrite_existing);

    // The cases fix the order of the checks: the key file is read first, even for an empty list,
    // and then the addresses. One bad address fails the whole call, although the other machine is
    // good. An IPv6 address needs brackets, since '::1:' plus a port is not a socket address.
    struct Case {
        const char* name;
        json nodes;
        std::string key_path;
        std::string expected;  // the error text, or the answer's dump
        bool fails;
    } cases[] = {
        {"missing key, empty list", json::array(), (dir / "none").string(),
         "Failed to read SSH private key from '" + (dir / "none").string() + "': No such file or directory", true},
        {"tilde shown as sent", json::array(), "~/none", "Failed to read SSH private key from '~/none': No such file or directory", true},
        {"not UTF-8", json::array(), (dir / "der_key").string(),
         "Failed to read SSH private key from '" + (dir / "der_key").string() + "': the file is not valid UTF-8 text", true},
        {"missing key beats a bad address", json::array({{{"hostname", "node1.local"}}}), (dir / "none").string(),
         "Failed to read SSH private key from '" + (dir / "none").string() + "': No such file or directory", true},
        {"name", json::array({{{"hostname", "127.0.0.1"}}, {{"hostname", "node1.local"}}}), key_->private_key.string(),
         "Invalid socket address: 'node1.local:" + p + "'", true},
        {"ipv6 without brackets", json::array({{{"hostname", "::1"}}}), key_->private_key.string(),
         "Invalid socket address: '::1:" + p + "'", true},
        {"empty list", json::array(), "~/home_key", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = params(c.nodes, p);
        args["params"]["ssh_private_key_path"] = c.key_path;
        auto answer = cmd::run_fetch_vm_cluster_resources(args, options());
        if (c.fails) {
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_EQ(answer.error(), c.expected);
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // With a readable key found through the tilde, an empty list succeeds with an empty
            // object.
            EXPECT_EQ(answer->dump(), c.expected);
        }
    }
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    else unsetenv("HOME");
}

// The key of the answer shows which port was used. A leading space makes the text invalid, so the
// call goes to 22 instead of the server's port. Those cases expect an error because the test key
// is not accepted there, whether or not something listens.
TEST_F(FetchVmClusterResources, PortTextSelectsThePort) {
    const std::string p = port_text(*good_);
    struct Case {
        json port;
        std::string key;
        bool success;
    } cases[] = {
        {p, "127.0.0.1:" + p, true},
        {"+" + p, "127.0.0.1:" + p, true},
        {" " + p, "127.0.0.1:22", false},
        {"abc", "127.0.0.1:22", false},
        {nullptr, "127.0.0.1:22", false},
        {"0", "127.0.0.1:0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.dump());
        auto o = options();
        // Keeps the failing cases short by limiting the connection step to one second.
        o.probe.ssh.connect = 1s;
        auto answer = cmd::run_fetch_vm_cluster_resources(params(json::array({{{"hostname", "127.0.0.1"}}}), c.port), o);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        ASSERT_TRUE(answer->contains(c.key)) << answer->dump();
        EXPECT_EQ((*answer)[c.key]["status"], c.success ? "success" : "error") << answer->dump();
    }
    // A numeric port is refused while the arguments are read, so it fails the whole call even with
    // no machines, unlike unusable text, which falls back to 22.
    auto number = cmd::run_fetch_vm_cluster_resources(params(json::array(), 2222), options());
    EXPECT_EQ(number.error(), "invalid args `params` for command `fetch_vm_cluster_resources`: invalid type for "
                              "`ssh_port`: a number, expected a string or null");
}

}  // namespace
