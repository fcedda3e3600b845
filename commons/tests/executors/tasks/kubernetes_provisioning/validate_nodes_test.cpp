// Node connectivity against a real sshd: each node is reached with its own user, port and key;
// forced commands in authorized_keys play the machines.
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "installer/utils/ssh/known_hosts.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace installer_commons;
namespace k8s = executors::tasks::kubernetes_provisioning;
namespace ssh = installer::utils::ssh;

// GoogleTest builds a new fixture object for each test, so sshd, known_hosts file and keys are not
// carried from one test to the next. Inside one test they are shared: several contexts may talk to
// the same sshd, and its log gathers what all of them did.
class ValidateNodesSshd : public ::testing::Test {
protected:
    void SetUp() override {
        settings_key_ = sshd_.make_key("settings_key", qv_test::KeyKind::ed25519);
        // Authorized without a forced command, so a login with this key runs the command the
        // client asked for. Keys that tests authorize after the start still count, because sshd
        // reads authorized_keys at each login attempt.
        sshd_.authorize(settings_key_);
        sshd_.start();
    }

    // The settings name a user that does not exist: a login that works proves the node's own
    // user was used.
    context::InstallContext context_with(context::ClusterCredentials nodes) {
        context::InstallContext context;
        config::SshConfig settings{"qv-settings-user", {}, {settings_key_.private_key}, std::nullopt};
        context.config.settings.ssh = settings;
        ssh::SshClientOptions options;
        // The store lives in the test's own directory, which keeps host keys of this short-lived
        // sshd apart from the known_hosts file of whoever runs the tests. Every context made
        // within one test opens the same path.
        options.known_hosts = ssh::KnownHostsStore::open(state_.path / "known_hosts");
        context.ssh_manager = std::make_unique<ssh::SshManager>(settings, options);
        context.state.credentials = std::move(nodes);
        return context;
    }

    // An empty user stands for the account sshd_ accepts, so a caller names a user just to get a
    // different one. The port is read from sshd_ at the time of the call; a node on another port
    // has to be written out by hand, as the port 1 row below does.
    context::NodeCredentials node(const qv_test::KeyPair& key, std::string user = "",
                                  std::string host = "127.0.0.1") const {
        return {std::move(host), sshd_.port(), user.empty() ? sshd_.user() : std::move(user),
                context::PrivateKeyPath{key.private_key}};
    }

    qv_test::SshdFixture sshd_;
    qv_test::TempDir state_;
    qv_test::KeyPair settings_key_;
};

TEST_F(ValidateNodesSshd, EveryNodeIsTriedAndEachFailureHasItsText) {
    auto exit_1 = sshd_.make_key("exit_1", qv_test::KeyKind::ed25519);
    // sshd runs a forced command in place of the one the client requests, so the key a node uses
    // decides how that "machine" behaves. This one writes to stderr and exits with 1, which covers
    // the failing command rather than the failing login.
    sshd_.authorize(exit_1, qv_test::SshdFixture::forced_command("echo 'no shell for you' >&2; exit 1"));
    auto chatty = sshd_.make_key("chatty", qv_test::KeyKind::rsa);
    sshd_.authorize(chatty, qv_test::SshdFixture::forced_command("echo '  Welcome!  '"));
    auto own = sshd_.make_key("own_key", qv_test::KeyKind::rsa);
    sshd_.authorize(own);

    context::ClusterCredentials nodes;
    // Good and bad nodes are mixed on purpose of the count below: entries 1 and 3 here and entries
    // 1 and 3 of the workers fail, which makes four errors, and the two middle entries succeed. A
    // run that stopped at the first failure would log one error.
    nodes.control_plane_nodes = {
        node(exit_1),                                                       // exit 1
        node(own),                                                          // its own key, its own user
        {"127.0.0.1", 1, sshd_.user(), context::PrivateKeyPath{own.private_key}},  // port 1: nothing listens
    };
    nodes.worker_nodes = {
        node(chatty),                    // another answer
        node(settings_key_),             // the settings' key; "echo" answers with a line feed
        node(own, "qv-absent-node-user"),  // a user the machine does not know
    };
    auto context = context_with(nodes);
    qv_test::LogCapture log;
    // Without this argument the limit is 10 seconds, as the hung node's test shows. The wider
    // limit keeps a slow login on a loaded machine from turning one of the expected texts into a
    // timeout.
    auto result = k8s::validate_nodes(context, {std::chrono::seconds(120)});
    ASSERT_FALSE(result.has_value());
    // The returned error is one general sentence; which node failed and why is found in the log
    // alone, so the rest of the test reads the records.
    EXPECT_EQ(result.error().chain(), "One or more nodes failed SSH validation");

    const std::string user = sshd_.user();
    const std::string port = std::to_string(sshd_.port());
    const auto errors = log.matching("error installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes");
    // The records are indexed below, so the count must be asserted first. Their order is that of
    // the node lists, control plane before workers: exit 1, port 1, other answer, unknown user.
    ASSERT_EQ(errors.size(), 4u) << testing::PrintToString(log.records());
    const std::string prefix = "error installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes: ";
    EXPECT_EQ(errors[0], prefix + "Node 127.0.0.1 validation failed: SSH command on 127.0.0.1 failed (exit Some(1)): "
                                  "no shell for you\n");
    // Just the beginning is compared, because the reason after "failed to connect: " comes from
    // the system and its wording may differ.
    EXPECT_TRUE(errors[1].starts_with(prefix + "Node 127.0.0.1 validation failed: SSH connection to " + user +
                                      "@127.0.0.1 failed: failed to connect: "))
        << errors[1];
    // The command printed "  Welcome!  " and a line feed, yet the message shows the word alone:
    // output is trimmed before it is judged. That is also why the bare line feed from the
    // settings' key passes.
    EXPECT_EQ(errors[2], prefix + "Node 127.0.0.1 validation failed: SSH command on 127.0.0.1 returned unexpected "
                                  "output: Welcome!");
    EXPECT_EQ(errors[3], prefix + "Node 127.0.0.1 validation failed: SSH connection to qv-absent-node-user@127.0.0.1 "
                                  "failed: SSH authentication failed for qv-absent-node-user@127.0.0.1:" + port);
    // Two successes: the node with its own key and the node with the settings' key.
    EXPECT_EQ(log.matching("Successfully connected to " + user + "@127.0.0.1").size(), 2u);
    EXPECT_EQ(log.matching("Validating SSH connection to " + user + "@127.0.0.1:1...").size(), 1u);

    // sshd saw the nodes' own users, never the settings' user.
    const auto sshd_log = sshd_.log();
    EXPECT_NE(sshd_log.find("Accepted publickey for " + user), std::string::npos) << sshd_log;
    EXPECT_NE(sshd_log.find("Invalid user qv-absent-node-user"), std::string::npos) << sshd_log;
    EXPECT_EQ(sshd_log.find("qv-settings-user"), std::string::npos) << sshd_log;
}

// Credentials kept from an earlier run are checked again: nothing of a bad address is looked up,
// logged raw or sent.
TEST_F(ValidateNodesSshd, AnAddressThatIsNeitherAHostNameNorAnIpAddressIsRefusedBeforeAnyContact) {
    const struct {
        std::string host;
        // Left empty where the host is the bad part, so node() fills in the working user. The last
        // row turns this round, with a good host and a user that holds a line feed.
        std::string user;
        std::string error;
    } rows[] = {
        {"127.0.0.3 ansible_ssh_common_args=x", "",
         "The hostname of worker node 1 is neither a host name nor an IP address: \"127.0.0.3 ansible_ssh_common_args=x\""},
        {"127.0.0.1\nansible_become=true", "",
         "The hostname of worker node 1 is neither a host name nor an IP address: \"127.0.0.1\\nansible_become=true\""},
        {"127.0.0.1\u2028x", "",
         "The hostname of worker node 1 is neither a host name nor an IP address: \"127.0.0.1\\u{2028}x\""},
        {"127.0.0.1", "me\nansible_become=true",
         "The ssh_user of worker node 1 contains a line break: \"me\\nansible_become=true\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        context::ClusterCredentials nodes;
        // The valid node comes first, in the control plane list. If addresses were checked one by
        // one during the visits, this node would be contacted before the bad worker was noticed,
        // and the checks after the loop would fail.
        nodes.control_plane_nodes = {node(settings_key_)};
        nodes.worker_nodes = {node(settings_key_, row.user, row.host)};
        auto context = context_with(nodes);
        qv_test::LogCapture log;
        auto result = k8s::validate_nodes(context);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), row.error);
        EXPECT_TRUE(log.matching("Validating SSH connection").empty()) << testing::PrintToString(log.records());
        // Covers every record, not just errors, since a bad address could leak through a progress
        // message as well.
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.find('\n'), std::string::npos) << record;
            EXPECT_EQ(record.find("\u2028"), std::string::npos) << record;
        }
    }
    // Not even the good node was contacted.
    EXPECT_EQ(sshd_.log().find("Accepted publickey"), std::string::npos) << sshd_.log();
}

TEST_F(ValidateNodesSshd, AHungNodeCostsItsLimitAndNoCredentialsOrNoNodesAreTheirOwnCases) {
    auto hung = sshd_.make_key("hung", qv_test::KeyKind::ed25519);
    // The sleep has to outlast the upper bound of 35 seconds checked below. Were it shorter than
    // that, waiting for the command to end could pass for a working limit.
    sshd_.authorize(hung, qv_test::SshdFixture::forced_command("sleep 40"));
    auto context = context_with({{node(hung)}, {}});
    qv_test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto result = k8s::validate_nodes(context);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_GE(spent, std::chrono::seconds(10));
    EXPECT_LT(spent, std::chrono::seconds(35));
    EXPECT_EQ(log.matching("validation failed: SSH connection to 127.0.0.1 timed out after 10 seconds").size(), 1u)
        << testing::PrintToString(log.records());

    // Credentials that list no nodes count as success, with the same closing message as a real
    // pass. Resetting the optional further down is a different case: then there is nothing to
    // check against and the result is an error.
    auto empty = context_with({});
    auto passed = k8s::validate_nodes(empty);
    EXPECT_TRUE(passed.has_value());
    EXPECT_EQ(log.matching("All nodes validated successfully. SSH connectivity confirmed.").size(), 1u);

    auto missing = context_with({});
    missing.state.credentials.reset();
    auto refused = k8s::validate_nodes(missing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(), "Missing cluster credentials in context");
}

}  // namespace
