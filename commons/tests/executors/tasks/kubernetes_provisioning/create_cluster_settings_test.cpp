/*
 * Runs CreateClusterSettingsExecutor on hand-built install contexts and checks the node
 * credentials it leaves in context.state.credentials. Machines in state.vms take precedence over
 * nodes in config.infrastructure, and the SSH settings fill in whatever a node leaves out. Cases
 * that expect execute to fail put earlier_credentials() into the state first and compare with it
 * afterwards, so a partial write would show. Where log output matters, the LogCapture is created
 * before the step runs. validate is exercised separately, without a call to execute.
 */
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"

#include <gtest/gtest.h>

#include "installer/utils/ssh/log_capture.h"

namespace cfg = installer_commons::config;
namespace ctx = installer_commons::context;
using installer_commons::executors::tasks::kubernetes_provisioning::CreateClusterSettingsExecutor;

namespace {

// Log records are compared as whole strings: level, blank, this prefix, then the message.
const std::string module = "installer_commons::executors::tasks::kubernetes_provisioning::create_cluster_settings: ";
// The info form of a record; ValidateSshSettings puts "error " before module instead.
const std::string target = "info " + module;

// The two key paths differ so that a mix-up would show: expected credentials carry /keys/id, the
// private one.
cfg::SshConfig ssh_settings() {
    cfg::SshConfig ssh;
    ssh.user = "root";
    ssh.public_key.path = "/keys/id.pub";
    ssh.private_key.path = "/keys/id";
    return ssh;
}

// Spells out every field, so an expected value states a default such as port 22 itself instead of
// taking it from the step.
ctx::NodeCredentials node(std::string host, std::uint16_t port, std::string user, std::string key) {
    return ctx::NodeCredentials{std::move(host), port, std::move(user), ctx::PrivateKeyPath{std::move(key)}};
}

// Builds the one infrastructure kind the step accepts as a source of nodes; with another kind, or
// none, the configured path fails.
cfg::Infrastructure k8s_installation(std::vector<cfg::KubernetesProvisioningNodeConfig> masters,
                                     std::vector<cfg::KubernetesProvisioningNodeConfig> workers) {
    cfg::Infrastructure::K8sInstallation installation;
    installation.kuberenetes_cluster.control_plane_nodes = std::move(masters);
    installation.kuberenetes_cluster.worker_nodes = std::move(workers);
    return cfg::Infrastructure{installation};
}

// No case's input would produce this node, so finding it afterwards means the step left the state
// alone, and not finding it means the state was replaced.
ctx::ClusterCredentials earlier_credentials() {
    return ctx::ClusterCredentials{{node("old", 22, "old", "/old")}, {}};
}

}  // namespace

// Provisioned machines carry only name, address and role, so port 22, the user and the key are
// expected from the defaults and SSH settings. Order is kept within a role: k8s-master-1 and
// k8s-master-2 stand first and third in the list and become control-plane nodes 1 and 2.
TEST(CreateClusterSettings, FromProvisionedMachines) {
    ctx::InstallContext context;
    context.config.settings.ssh = ssh_settings();
    // The configured nodes do not matter once machines were provisioned.
    context.config.infrastructure = k8s_installation({{"ignored", 2222, "other", "/other"}}, {});
    // The worker stands between the masters on purpose: the log follows this order, while the
    // credentials are grouped by role.
    context.state.vms = std::vector<ctx::ProvisionedVM>{
        {"k8s-master-1", "10.0.0.1", ctx::VMRole::Master},
        {"k8s-worker-1", "10.0.0.2", ctx::VMRole::Worker},
        {"k8s-master-2", "10.0.0.3", ctx::VMRole::Master},
    };
    qv_test::LogCapture log;
    ASSERT_TRUE(CreateClusterSettingsExecutor().execute(context));
    EXPECT_EQ(context.state.credentials,
              (ctx::ClusterCredentials{{node("10.0.0.1", 22, "root", "/keys/id"),
                                        node("10.0.0.3", 22, "root", "/keys/id")},
                                       {node("10.0.0.2", 22, "root", "/keys/id")}}));
    // The whole list is compared, so an additional, missing or reordered record fails.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 target + "Gathering cluster credentials from operator...",
                                 target + "  - Master: k8s-master-1 (10.0.0.1)",
                                 target + "  - Worker: k8s-worker-1 (10.0.0.2)",
                                 target + "  - Master: k8s-master-2 (10.0.0.3)",
                                 target + "✓ Cluster credentials prepared from provisioned VMs",
                             }));
}

// Each missing field falls back on its own: m1 gives none and gets 22, root and /keys/id, w1 gives
// only port 2200 and gets the other two, and m2 keeps all of its own. The "~" in m2's key path
// stays unexpanded.
TEST(CreateClusterSettings, FromConfiguredNodes) {
    ctx::InstallContext context;
    context.config.settings.ssh = ssh_settings();
    context.config.infrastructure = k8s_installation(
        {{"m1.example", std::nullopt, std::nullopt, std::nullopt}, {"m2.example", 2222, "admin", "~/.ssh/m2"}},
        {{"w1.example", 2200, std::nullopt, std::nullopt}});
    // Present from the start so that a step that appended to the old list instead of replacing it
    // would fail.
    context.state.credentials = earlier_credentials();
    qv_test::LogCapture log;
    ASSERT_TRUE(CreateClusterSettingsExecutor().execute(context));
    EXPECT_EQ(context.state.credentials,
              (ctx::ClusterCredentials{{node("m1.example", 22, "root", "/keys/id"),
                                        node("m2.example", 2222, "admin", "~/.ssh/m2")},
                                       {node("w1.example", 2200, "root", "/keys/id")}}));
    // Unlike the provisioned path, this one logs no line per machine and no closing line.
    EXPECT_EQ(log.records(), std::vector<std::string>{target + "Gathering cluster credentials from operator..."});

    // An empty control-plane list is this step's to accept.
    context.config.infrastructure = k8s_installation({}, {});
    // The context still holds the three nodes of the run above, so the empty result also shows
    // that they are dropped.
    ASSERT_TRUE(CreateClusterSettingsExecutor().execute(context));
    EXPECT_EQ(context.state.credentials, ctx::ClusterCredentials{});
}

// An empty vms list and an absent one differ: the empty list still selects the provisioned path
// and fails for want of a master, while std::nullopt falls through to the configured nodes.
TEST(CreateClusterSettings, FailuresKeepEarlierCredentials) {
    struct Row {
        const char* what;
        std::optional<std::vector<ctx::ProvisionedVM>> vms;
        std::optional<cfg::Infrastructure> infrastructure;
        // When false, settings.ssh stays unset.
        bool ssh;
        std::string error;
    };
    // A default FullInstall stands for an infrastructure that is not k8s_installation; without
    // machines it gives no nodes to read.
    cfg::Infrastructure::FullInstall full;
    const Row rows[] = {
        {"no machines", std::vector<ctx::ProvisionedVM>{}, std::nullopt, true, "No master nodes were provisioned"},
        {"workers only", std::vector<ctx::ProvisionedVM>{{"w", "10.0.0.9", ctx::VMRole::Worker}}, std::nullopt, true,
         "No master nodes were provisioned"},
        {"machines without ssh", std::vector<ctx::ProvisionedVM>{{"m", "10.0.0.1", ctx::VMRole::Master}}, std::nullopt,
         false, "No SSH settings found"},
        {"full install without machines", std::nullopt, cfg::Infrastructure{full}, true,
         "Cluster credentials from config require infrastructure.type == k8s_installation"},
        {"no infrastructure", std::nullopt, std::nullopt, true,
         "Cluster credentials from config require infrastructure.type == k8s_installation"},
        {"configured nodes without ssh", std::nullopt, k8s_installation({{"m", {}, {}, {}}}, {}), false,
         "No SSH settings found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ctx::InstallContext context;
        if (row.ssh) context.config.settings.ssh = ssh_settings();
        // The optionals are copied as they are, so std::nullopt in a row means that the context
        // has no such part.
        context.config.infrastructure = row.infrastructure;
        context.state.vms = row.vms;
        context.state.credentials = earlier_credentials();
        auto result = CreateClusterSettingsExecutor().execute(context);
        // ASSERT rather than EXPECT, because the next line reads error(), which only a failed
        // result has.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), row.error);
        EXPECT_EQ(context.state.credentials, earlier_credentials());
    }
}

// Values with blanks or line breaks could add variables to an inventory line. The expected
// messages quote the refused value with its line break written as a backslash and n, so the error
// itself stays on one line.
TEST(CreateClusterSettings, AnAddressOrUserThatIsNoneIsRefusedBeforeItIsLoggedOrStored) {
    struct Row {
        std::optional<std::vector<ctx::ProvisionedVM>> vms;
        std::optional<cfg::Infrastructure> infrastructure;
        std::string error;
    };
    // Positions count from 1 within each list: the bad second master is control-plane node 2,
    // while the bad worker after one good master is worker node 1. The last row shows that
    // provisioned addresses are checked as well.
    const Row rows[] = {
        {std::nullopt, k8s_installation({{"m1.example", {}, {}, {}}, {"127.0.0.3 ansible_ssh_common_args=x", {}, {}, {}}}, {}),
         "The hostname of control-plane node 2 is neither a host name nor an IP address: "
         "\"127.0.0.3 ansible_ssh_common_args=x\""},
        {std::nullopt, k8s_installation({{"m1.example", {}, {}, {}}}, {{"10.0.0.5\nansible_become=true", {}, {}, {}}}),
         "The hostname of worker node 1 is neither a host name nor an IP address: \"10.0.0.5\\nansible_become=true\""},
        {std::nullopt, k8s_installation({{"m1.example", {}, "admin\nansible_become=true", {}}}, {}),
         "The ssh_user of control-plane node 1 contains a line break: \"admin\\nansible_become=true\""},
        {std::vector<ctx::ProvisionedVM>{{"k8s-master-1", "10.0.0.1\nx", ctx::VMRole::Master}}, std::nullopt,
         "The hostname of control-plane node 1 is neither a host name nor an IP address: \"10.0.0.1\\nx\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        ctx::InstallContext context;
        context.config.settings.ssh = ssh_settings();
        context.config.infrastructure = row.infrastructure;
        context.state.vms = row.vms;
        context.state.credentials = earlier_credentials();
        qv_test::LogCapture log;
        auto result = CreateClusterSettingsExecutor().execute(context);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), row.error);
        EXPECT_EQ(context.state.credentials, earlier_credentials());
        // The provisioned path logs each machine's address, so checking after logging would put
        // the raw line break of the last row into a record.
        for (const auto& record : log.records()) EXPECT_EQ(record.find('\n'), std::string::npos) << record;
    }
}

// The wizard takes an IPv6 machine in square brackets (a numeric zone allowed) and stores it so;
// configurations written earlier hold it bare. Both pass and are kept as given; brackets around
// anything but an IPv6 address do not.
TEST(CreateClusterSettings, AnIpv6MachineInBracketsAsTheWizardTakesItOrBare) {
    // The forms that pass: upper case, an uncompressed zero group, a numeric zone, an embedded
    // IPv4 address and a bare address.
    for (const std::string host : {"[fd00::10]", "[FD00:0::10]", "[fe80::1%2]", "[::ffff:10.0.0.1]", "fd00::10"}) {
        SCOPED_TRACE(host);
        ctx::InstallContext context;
        context.config.settings.ssh = ssh_settings();
        context.config.infrastructure = k8s_installation({{host, {}, {}, {}}}, {{"10.0.0.2", {}, {}, {}}});
        auto result = CreateClusterSettingsExecutor().execute(context);
        // gtest evaluates the streamed text only when the check fails, so error() is not read on
        // success.
        ASSERT_TRUE(result) << result.error().chain();
        // The host is expected exactly as typed: "[FD00:0::10]" is neither lower-cased nor
        // shortened.
        EXPECT_EQ(context.state.credentials,
                  (ctx::ClusterCredentials{{node(host, 22, "root", "/keys/id")}, {node("10.0.0.2", 22, "root", "/keys/id")}}));
    }
    // Refused here: an unpaired or doubled bracket, an IPv4 address or a name in brackets, a zone
    // that is named or empty, a zone on a bare address, empty brackets, a port after them and a
    // blank inside.
    for (const std::string host : {"[fd00::10", "fd00::10]", "[10.0.0.1]", "[m1.example]", "[fe80::1%eth0]",
                                   "[fe80::1%]", "fe80::1%2", "[]", "[[fd00::10]]", "[fd00::10]:22", "[fd00::10 ]"}) {
        SCOPED_TRACE(host);
        ctx::InstallContext context;
        context.config.settings.ssh = ssh_settings();
        // The host moves to the worker list behind a valid master, so the message must name worker
        // node 1.
        context.config.infrastructure = k8s_installation({{"10.0.0.1", {}, {}, {}}}, {{host, {}, {}, {}}});
        context.state.credentials = earlier_credentials();
        auto result = CreateClusterSettingsExecutor().execute(context);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "The hostname of worker node 1 is neither a host name nor an IP address: \"" + host + "\"");
        EXPECT_EQ(context.state.credentials, earlier_credentials());
    }
}

// validate reports through its return value: std::nullopt means no complaint. SSH settings are
// demanded as soon as a k8s_installation is configured, even one with empty node lists.
TEST(CreateClusterSettings, ValidateSshSettings) {
    CreateClusterSettingsExecutor step;
    ctx::InstallContext context;
    EXPECT_EQ(step.validate(context), std::nullopt);  // nothing to provision, nothing to check
    context.config.infrastructure = k8s_installation({}, {});
    qv_test::LogCapture log;
    EXPECT_EQ(step.validate(context),
              std::vector<cfg::ConfigValidationError>{cfg::ConfigValidationError::MissedSshConfig{}});
    // The complaint is also logged, once, at error level.
    EXPECT_EQ(log.matching("error " + module + "No SSH settings found").size(), 1u);
    cfg::SshConfig ssh;
    ssh.user = "root";
    context.config.settings.ssh = ssh;
    EXPECT_EQ(step.validate(context), std::nullopt);
    // Settings with an empty user count as missing and give the same error as no settings at all.
    context.config.settings.ssh->user.clear();
    EXPECT_EQ(step.validate(context),
              std::vector<cfg::ConfigValidationError>{cfg::ConfigValidationError::MissedSshConfig{}});
}

// One machine listed twice (in any spelling of its address) would join the cluster twice and
// count twice: the step refuses it and names both places; the credentials stay as they were.
TEST(CreateClusterSettings, RefusesAMachineListedTwice) {
    using N = cfg::KubernetesProvisioningNodeConfig;
    // User and key stay unset and come from the SSH settings, so rows differ only in address and
    // port.
    const auto n = [](std::string host, std::optional<std::uint16_t> port = std::nullopt) {
        return N{std::move(host), port, std::nullopt, std::nullopt};
    };
    const struct {
        std::vector<N> masters, workers;
        std::string error;  // empty: accepted
    } cases[] = {
        {{n("10.0.0.1"), n("10.0.0.2")}, {n("10.0.0.2")},
         "Machine 10.0.0.2 is listed twice: as control-plane node 2 and as worker node 1"},
        {{n("10.0.0.1"), n("10.0.0.1", 2222)}, {}, "Machine 10.0.0.1 is listed twice: as control-plane node 1 and as control-plane node 2"},
        {{n("10.0.0.1")}, {n("[fd00::1]"), n("[FD00:0:0::1]")},
         "Machine [FD00:0:0::1] is listed twice: as worker node 1 and as worker node 2"},
        {{n("M1.Example")}, {n("m1.example")}, "Machine m1.example is listed twice: as control-plane node 1 and as worker node 1"},
        {{n("fd00::1")}, {n("[fd00::0:1]")}, "Machine [fd00::0:1] is listed twice: as control-plane node 1 and as worker node 1"},
        {{n("10.0.0.1"), n("10.0.0.10")}, {n("[fd00::1]"), n("[fd00::10]")}, ""},
        {{n("[fe80::1%2]")}, {n("[FE80::1%2]")}, "Machine [FE80::1%2] is listed twice: as control-plane node 1 and as worker node 1"},
        {{n("[fe80::1%2]")}, {n("[fe80::1%3]")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ctx::InstallContext context;
        context.config.settings.ssh = ssh_settings();
        context.config.infrastructure = k8s_installation(c.masters, c.workers);
        context.state.credentials = earlier_credentials();
        auto done = CreateClusterSettingsExecutor().execute(context);
        // Accepted rows stop here, since the checks below read error().
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error().chain();
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
        EXPECT_EQ(context.state.credentials, earlier_credentials());
    }
}
