/*
 * Checks the provisioning steps of the installer: the virtual machine and Kubernetes composites,
 * the leaf steps they run, and the kubeconfig setup step. Helpers build an install context from
 * chosen infrastructure and SSH settings, and the tests query the executors for weights, enabled
 * state, validation problems and input fingerprints. Composites answer from their children for
 * weights, tools and validation, and a constructor argument can replace those children with fakes.
 * Expected fingerprints are rebuilt with the same encoder, so its calls must follow the order in
 * which the executors write their inputs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "executors/fake_executor.h"
#include "executors/input_encoding.h"
#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"
#include "executors/tasks/kubernetes_provisioning/kubernetes_provisioning.h"
#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"
#include "executors/tasks/vm_provisioning/executors/provision_vms.h"
#include "executors/tasks/vm_provisioning/executors/validate_vms.h"
#include "executors/tasks/vm_provisioning/vm_provisioning.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"

namespace cfg = installer_commons::config;
namespace ex = installer_commons::executors;
namespace k8s = installer_commons::executors::tasks::kubernetes_provisioning;
namespace vm = installer_commons::executors::tasks::vm_provisioning;
using installer_commons::context::InstallContext;
using installer_commons::executors::tasks::kubeconfig::executors::KubeconfigSetupExecutor;
using installer_commons::util::SecretString;
using Problem = cfg::ConfigValidationError;

namespace {

cfg::SshConfig ssh_settings(std::string user = "root") {
    cfg::SshConfig ssh;
    ssh.user = std::move(user);
    return ssh;  // empty key paths pass the field checks without touching the file system
}

// The defaults pass the virtual machine checks; an empty password makes validation report a
// missing cloud password, which one test relies on.
cfg::Infrastructure full_install(std::uint64_t masters, std::uint64_t workers, std::string_view password = "pw") {
    cfg::Infrastructure::FullInstall full;
    full.vm_config.master_count = masters;
    full.vm_config.worker_count = workers;
    full.provider_credentials.virtuozzo.auth_url = "https://identity.example/v3";
    full.provider_credentials.virtuozzo.password = SecretString(password);
    return cfg::Infrastructure{full};
}

cfg::Infrastructure k8s_installation() {
    cfg::Infrastructure::K8sInstallation installation;
    // One node with only an address is enough for the Kubernetes step to validate and be enabled.
    installation.kuberenetes_cluster.control_plane_nodes = {{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}};
    return cfg::Infrastructure{installation};
}

// SSH settings are present unless the caller passes std::nullopt, so a test without them has to
// say so. The run state stays empty, which the enabled rules depend on.
InstallContext context_with(std::optional<cfg::Infrastructure> infrastructure,
                            std::optional<cfg::SshConfig> ssh = ssh_settings()) {
    InstallContext context;
    context.config.infrastructure = std::move(infrastructure);
    context.config.settings.ssh = std::move(ssh);
    return context;
}

cfg::KubernetesCluster cluster_record() {
    return cfg::KubernetesCluster{"c", "https://c:6443", cfg::KubeconfigFile{"/k/config", "c", nullptr}};
}

}  // namespace

TEST(ProvisioningLeaves, NamesIdsEstimatesAndSteps) {
    struct Row {
        std::unique_ptr<ex::Executor> executor;
        std::string name;
        std::string id;
        std::uint64_t estimate;
    };
    Row rows[] = {
        {std::make_unique<vm::executors::ProvisionVmsExecutor>(), "Provision Virtual Machines",
         "provision_virtual_machines", 300},
        {std::make_unique<vm::executors::ValidateVmsExecutor>(), "Validate provisioned VMs", "validate_provisioned_vms",
         15},
        {std::make_unique<k8s::CreateClusterSettingsExecutor>(), "Gather cluster credentials",
         "gather_cluster_credentials", 900},
        {std::make_unique<k8s::ValidateNodesExecutor>(), "Validate node connectivity", "validate_node_connectivity", 60},
        {std::make_unique<k8s::RunAnsiblePlaybooksExecutor>("provision-cluster", ""),
         "Provision Kubernetes cluster (RKE2)", "provision_kubernetes_cluster_rke2", 1800},
        {std::make_unique<KubeconfigSetupExecutor>(), "Kubernetes Credentials Setup", "kubeconfig", 15},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Neither infrastructure nor SSH settings are present, yet the leaves count as enabled;
        // the gating on infrastructure lies in the composites. With no planned machines the VM
        // validation estimate is 15 here.
        auto context = context_with(std::nullopt, std::nullopt);
        EXPECT_EQ(row.executor->name(), row.name);
        EXPECT_EQ(row.executor->id(), row.id);
        EXPECT_TRUE(row.executor->enabled(context));
        EXPECT_FALSE(row.executor->reports_own_progress());
        EXPECT_EQ(row.executor->estimated_seconds(context), row.estimate);
        // A leaf is its own single step: same id, same name, and the estimate as weight.
        EXPECT_EQ(row.executor->steps(context), (std::vector<ex::ExecutorStep>{{row.id, row.name, row.estimate}}));
    }
}

TEST(ProvisioningLeaves, ValidateVmsEstimateCountsPlannedMachines) {
    vm::executors::ValidateVmsExecutor leaf;
    // Fifteen seconds for each planned machine: 3 masters and 2 workers give 5 * 15 = 75. Without
    // a full install there is no plan to count and the estimate is 15.
    EXPECT_EQ(leaf.estimated_seconds(context_with(full_install(3, 2))), 75u);
    EXPECT_EQ(leaf.steps(context_with(full_install(3, 2)))[0].weight, 75u);
    EXPECT_EQ(leaf.estimated_seconds(context_with(k8s_installation())), 15u);
}

TEST(ProvisioningLeaves, AnsibleToolRequirement) {
    k8s::RunAnsiblePlaybooksExecutor leaf("provision-cluster", "");
    ex::ToolRequirement ansible;
    ansible.name = "ansible";
    ansible.version_args = {"--version"};
    ansible.min_version = "2.16.0";
    ansible.install = ex::ToolRequirement::InstallCommand{"pipx install --include-deps ansible"};
    EXPECT_EQ(leaf.required_tools(), std::vector<ex::ToolRequirement>{ansible});
    // The composite joins its children's lists: only the playbook step declares a tool.
    EXPECT_EQ(k8s::KubernetesProvisioningExecutor().required_tools(), std::vector<ex::ToolRequirement>{ansible});
    EXPECT_TRUE(vm::VmProvisioningExecutor().required_tools().empty());
}

TEST(Composites, EnabledRulesAndWeights) {
    vm::VmProvisioningExecutor vm_step;
    k8s::KubernetesProvisioningExecutor k8s_step;
    EXPECT_EQ(vm_step.id(), "vm");
    EXPECT_EQ(k8s_step.id(), "k8s");
    EXPECT_EQ(vm_step.name(), "Provision Virtual Machines");
    EXPECT_EQ(k8s_step.name(), "Kubernetes Cluster Provisioning");

    auto none = context_with(std::nullopt);
    EXPECT_FALSE(vm_step.enabled(none));
    EXPECT_FALSE(k8s_step.enabled(none));

    auto existing = context_with(k8s_installation());
    EXPECT_FALSE(vm_step.enabled(existing));
    // A disabled step still reports its weight: 300 for provisioning plus 15 for validation, as no
    // machines are planned.
    EXPECT_EQ(vm_step.steps(existing), (std::vector<ex::ExecutorStep>{{"vm", "Provision Virtual Machines", 315}}));
    EXPECT_TRUE(k8s_step.enabled(existing));
    // 900 + 60 + 1800 = 2760, the estimates of the three leaves.
    EXPECT_EQ(k8s_step.steps(existing),
              (std::vector<ex::ExecutorStep>{{"k8s", "Kubernetes Cluster Provisioning", 2760}}));
    EXPECT_EQ(k8s_step.estimated_seconds(existing), 2760u);

    auto full = context_with(full_install(3, 2));
    EXPECT_TRUE(vm_step.enabled(full));
    // Provisioning stays at 300 and validation grows to 5 * 15 = 75, which makes 375.
    EXPECT_EQ(vm_step.estimated_seconds(full), 375u);
    EXPECT_EQ(vm_step.steps(full)[0].weight, 375u);
    EXPECT_TRUE(k8s_step.enabled(full));

    // Recorded results switch the steps off even with infrastructure configured: vms ends the
    // machine step, and adding the cluster record ends the Kubernetes step.
    full.state.vms = std::vector<installer_commons::context::ProvisionedVM>{};
    EXPECT_FALSE(vm_step.enabled(full));  // an empty list is a recorded result too
    full.state.kubernetes_cluster = cluster_record();
    EXPECT_FALSE(k8s_step.enabled(full));
}

TEST(Composites, WeightsCountOnlyEnabledChildren) {
    std::vector<ex::ExecutorPtr> children;
    for (auto [seconds, enabled] : {std::pair{100u, true}, std::pair{20u, false}, std::pair{3u, true}}) {
        auto child = std::make_unique<qv_test::FakeExecutor>();
        child->seconds = seconds;
        child->is_enabled = enabled;
        children.push_back(std::move(child));
    }
    vm::VmProvisioningExecutor composite(std::move(children));
    auto context = context_with(std::nullopt);
    // The child worth 20 seconds is disabled and left out, so 100 + 3 = 103. Without
    // infrastructure the composite itself would not be enabled, yet it still adds up its children.
    EXPECT_EQ(composite.estimated_seconds(context), 103u);
    EXPECT_EQ(composite.steps(context)[0].weight, 103u);
}

TEST(Composites, FingerprintInputs) {
    vm::VmProvisioningExecutor vm_step;
    k8s::KubernetesProvisioningExecutor k8s_step;
    using Change = std::function<void(InstallContext&)>;
    // Edits one input of an otherwise equal context, so a differing digest can be put down to that
    // input alone.
    struct Row {
        const char* what;
        Change change;
        bool vm_changes;
        bool k8s_changes;
    };
    // The SSH inputs, passphrase included, count for the machine step only; the worker count
    // belongs to both because both cover the infrastructure. The cloud password and the run state
    // must leave both digests alone, so replacing that password or recording a cluster does not
    // look like a change of input.
    const Row rows[] = {
        {"ssh user", [](InstallContext& c) { c.config.settings.ssh->user = "admin"; }, true, false},
        {"passphrase", [](InstallContext& c) { c.config.settings.ssh->private_key_password = SecretString("x"); }, true,
         false},
        {"private key path", [](InstallContext& c) { c.config.settings.ssh->private_key.path = "/k/id"; }, true, false},
        {"cloud password",
         [](InstallContext& c) {
             std::get<cfg::Infrastructure::FullInstall>(c.config.infrastructure->variant)
                 .provider_credentials.virtuozzo.password = SecretString("other");
         },
         false, false},
        {"worker count",
         [](InstallContext& c) {
             std::get<cfg::Infrastructure::FullInstall>(c.config.infrastructure->variant).vm_config.worker_count = 5;
         },
         true, true},
        {"run state", [](InstallContext& c) { c.state.kubernetes_cluster = cluster_record(); }, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto before = context_with(full_install(3, 2));
        auto after = context_with(full_install(3, 2));
        row.change(after);
        EXPECT_EQ(vm_step.input_fingerprint(before) != vm_step.input_fingerprint(after), row.vm_changes);
        EXPECT_EQ(k8s_step.input_fingerprint(before) != k8s_step.input_fingerprint(after), row.k8s_changes);
    }
}

TEST(Composites, FingerprintsWithoutInfrastructure) {
    // An absent optional contributes eight zero bytes. The Kubernetes digest has one such input,
    // the infrastructure, and the machine digest has two, infrastructure and then SSH, hence 8 and
    // 16 bytes.
    const std::vector<std::uint8_t> zero8(8, 0);
    auto bare = context_with(std::nullopt, std::nullopt);
    EXPECT_EQ(k8s::KubernetesProvisioningExecutor().input_fingerprint(bare), ex::input_fingerprint(zero8));
    EXPECT_EQ(vm::VmProvisioningExecutor().input_fingerprint(bare),
              ex::input_fingerprint(std::vector<std::uint8_t>(16, 0)));

    auto with_ssh = context_with(std::nullopt);
    ex::FingerprintEncoder expected;
    expected.tag(false).tag(true);
    ex::encode_ssh_config(*with_ssh.config.settings.ssh, expected);
    EXPECT_EQ(vm::VmProvisioningExecutor().input_fingerprint(with_ssh), ex::input_fingerprint(expected.take()));
}

TEST(ProvisioningLeaves, FingerprintsFollowTheirComposites) {
    auto context = context_with(k8s_installation());
    const std::string vm_digest = vm::VmProvisioningExecutor().input_fingerprint(context);
    const std::string k8s_digest = k8s::KubernetesProvisioningExecutor().input_fingerprint(context);
    EXPECT_EQ(vm::executors::ProvisionVmsExecutor().input_fingerprint(context), vm_digest);
    // This leaf is run by the Kubernetes composite but shares the machine step's digest, so a
    // change of SSH settings changes its fingerprint although the composite's stays the same.
    EXPECT_EQ(k8s::CreateClusterSettingsExecutor().input_fingerprint(context), vm_digest);
    EXPECT_EQ(k8s::ValidateNodesExecutor().input_fingerprint(context), k8s_digest);

    // Machine validation covers SSH settings alone: a presence tag and the encoded fields, with no
    // infrastructure in front. Without settings only the absent tag remains, the eight zero bytes
    // expected below.
    ex::FingerprintEncoder ssh_only;
    ssh_only.tag(true);
    ex::encode_ssh_config(*context.config.settings.ssh, ssh_only);
    EXPECT_EQ(vm::executors::ValidateVmsExecutor().input_fingerprint(context), ex::input_fingerprint(ssh_only.take()));
    EXPECT_EQ(vm::executors::ValidateVmsExecutor().input_fingerprint(context_with(std::nullopt, std::nullopt)),
              ex::input_fingerprint(std::vector<std::uint8_t>(8, 0)));
}

TEST(ProvisioningLeaves, PlaybookFingerprintCoversRegistryHostAndUserOnly) {
    qv_test::EnvGuard env;
    // Cleared so that registry settings of the calling environment cannot mix with the ones placed
    // in the context.
    env.unset("INSTALLER_HARBOR_HOST").unset("INSTALLER_HARBOR_USERNAME").unset("INSTALLER_HARBOR_PASSWORD");
    k8s::RunAnsiblePlaybooksExecutor leaf("provision-cluster", "");
    auto with_registry = [](std::string url, std::string user, std::string password) {
        auto context = context_with(k8s_installation());
        context.config.settings.harbor = cfg::HarborConfig{std::move(url), std::move(user), SecretString(password)};
        return context;
    };
    const std::string base = leaf.input_fingerprint(with_registry("reg.example", "robot", "pw"));
    // The password is the one registry value of the three that may change without changing the
    // digest, so a rotated password does not count as new input.
    EXPECT_EQ(leaf.input_fingerprint(with_registry("reg.example", "robot", "other")), base);
    EXPECT_NE(leaf.input_fingerprint(with_registry("reg2.example", "robot", "pw")), base);
    EXPECT_NE(leaf.input_fingerprint(with_registry("reg.example", "bot", "pw")), base);

    // The stream holds the presence tag, host and user, and nothing about the infrastructure,
    // although the context has one.
    ex::FingerprintEncoder expected;
    expected.tag(true).text("reg.example").text("robot");
    EXPECT_EQ(base, ex::input_fingerprint(expected.take()));
}

TEST(Composites, FirstChildFailingStopsTheRest) {
    // Shared by both fakes so that their calls end up in one list, in the order they were made.
    auto journal = std::make_shared<std::vector<std::string>>();
    std::vector<ex::ExecutorPtr> children;
    for (auto name : {"Alpha", "Beta"}) {
        auto child = std::make_unique<qv_test::FakeExecutor>();
        child->display_name = name;
        child->journal = journal;
        // The list is empty only for the first child, so Alpha fails and Beta would succeed if it
        // were run.
        if (children.empty()) child->failure = "Alpha broke";
        children.push_back(std::move(child));
    }
    vm::VmProvisioningExecutor composite(std::move(children));
    auto context = context_with(full_install(1, 0));
    qv_test::LogCapture log;
    auto result = composite.execute(context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Alpha broke");
    // Beta leaves no entry, which shows that the sequence ended at the failure; the log likewise
    // holds only Alpha's start.
    EXPECT_EQ(*journal, std::vector<std::string>{"execute Alpha"});
    EXPECT_EQ(log.records(), std::vector<std::string>{
                                 "info installer_commons::executors::combinators::sequence: Executor: Alpha started"});
}

TEST(Composites, ValidateJoinsChildrenAndAnswersNoneWhenEmpty) {
    // Each answer becomes one fake child, in order, so the expected problems can be read off the
    // argument list.
    auto composite_of = [](std::vector<std::optional<ex::ValidationErrors>> answers) {
        std::vector<ex::ExecutorPtr> children;
        for (auto& answer : answers) {
            auto child = std::make_unique<qv_test::FakeExecutor>();
            child->problems = std::move(answer);
            children.push_back(std::move(child));
        }
        return k8s::KubernetesProvisioningExecutor(std::move(children));
    };
    auto context = context_with(std::nullopt);
    // A child without an answer and a child with an empty list both count as no problem, and so
    // does a composite without children.
    EXPECT_EQ(composite_of({std::nullopt, ex::ValidationErrors{}}).validate(context), std::nullopt);
    EXPECT_EQ(composite_of({}).validate(context), std::nullopt);
    // Problems keep the order of the children, and the silent child in the middle adds nothing.
    EXPECT_EQ(composite_of({ex::ValidationErrors{Problem::MissedSshConfig{}}, std::nullopt,
                            ex::ValidationErrors{Problem::MissedCloudPassword{}, Problem::MissedHarborConfig{}}})
                  .validate(context),
              (ex::ValidationErrors{Problem::MissedSshConfig{}, Problem::MissedCloudPassword{},
                                    Problem::MissedHarborConfig{}}));
}

TEST(Composites, ValidateWithTheRealChildren) {
    vm::VmProvisioningExecutor vm_step;
    k8s::KubernetesProvisioningExecutor k8s_step;
    qv_test::LogCapture log;

    // Existing machines: the VM pre-checks refuse the infrastructure kind, the rest is fine.
    auto existing = context_with(k8s_installation());
    EXPECT_EQ(vm_step.validate(existing), ex::ValidationErrors{Problem::MissedVmProvisioningConfig{}});
    EXPECT_EQ(log.matching("infrastructure.type is not `full_install`").size(), 1u);
    EXPECT_EQ(k8s_step.validate(existing), std::nullopt);

    // No SSH settings: each leaf that needs them says so.
    auto no_ssh = context_with(full_install(1, 1), std::nullopt);
    // Both machine leaves report the missing settings and the composite does not merge equal
    // problems, so the entry appears twice.
    EXPECT_EQ(vm_step.validate(no_ssh), (ex::ValidationErrors{Problem::MissedSshConfig{}, Problem::MissedSshConfig{}}));
    EXPECT_EQ(log.matching("No SSH settings found 2").size(), 1u);
    EXPECT_EQ(k8s_step.validate(no_ssh), ex::ValidationErrors{Problem::MissedSshConfig{}});

    // The SSH settings are present here, so the empty password is the only problem left.
    EXPECT_EQ(vm_step.validate(context_with(full_install(1, 1, ""))),
              ex::ValidationErrors{Problem::MissedCloudPassword{}});
    EXPECT_EQ(vm_step.validate(context_with(full_install(1, 1))), std::nullopt);

    auto missing_key = ssh_settings();
    // A non-empty path makes the check look at the file system, unlike the empty one from
    // ssh_settings, so it must name a file that does not exist.
    missing_key.private_key.path = "/nonexistent/qv-test/id";
    EXPECT_EQ(k8s_step.validate(context_with(k8s_installation(), missing_key)),
              ex::ValidationErrors{Problem::SshPrivateKeyNotFound{"/nonexistent/qv-test/id"}});
}

TEST(KubeconfigSetup, ValidateNeedsInfrastructureOrClusterRecord) {
    KubeconfigSetupExecutor step;
    // Either source is enough: an infrastructure section or a cluster record in the settings. With
    // neither, one general configuration error is reported.
    EXPECT_EQ(step.validate(context_with(std::nullopt)), ex::ValidationErrors{Problem::InvalidConfiguration{}});
    EXPECT_EQ(step.validate(context_with(k8s_installation())), std::nullopt);
    auto configured = context_with(std::nullopt);
    configured.config.settings.kube_config = cluster_record();
    EXPECT_EQ(step.validate(configured), std::nullopt);
}

TEST(KubeconfigSetup, FingerprintLeavesSecretsAndRunStateOut) {
    KubeconfigSetupExecutor step;
    auto with_record = [](cfg::KubernetesCluster record) {
        auto context = context_with(std::nullopt);
        context.config.settings.kube_config = std::move(record);
        return context;
    };
    auto token = [](std::string server, std::string secret) {
        return cfg::KubernetesCluster{"c", "https://c:6443", cfg::ServiceAccountToken{server, SecretString(secret)}};
    };
    auto certificate = [](std::string cert, std::string key) {
        return cfg::KubernetesCluster{"c", "https://c:6443",
                                      cfg::ClientCertificate{"https://c:6443", cert, SecretString(key)}};
    };
    // Token t1 against t2 leaves the digest alone, while the server, the kind of credentials and
    // the record name change it. For a client certificate neither the certificate nor the key
    // counts.
    const auto base = step.input_fingerprint(with_record(token("https://c:6443", "t1")));
    EXPECT_EQ(step.input_fingerprint(with_record(token("https://c:6443", "t2"))), base);
    EXPECT_NE(step.input_fingerprint(with_record(token("https://d:6443", "t1"))), base);
    EXPECT_NE(step.input_fingerprint(with_record(certificate("cert", "key"))), base);
    EXPECT_EQ(step.input_fingerprint(with_record(certificate("cert", "key"))),
              step.input_fingerprint(with_record(certificate("other", "other"))));
    auto renamed = token("https://c:6443", "t1");
    renamed.name = "d";
    EXPECT_NE(step.input_fingerprint(with_record(renamed)), base);

    // The exact stream of a kubeconfig-file record: tags, texts, one kind byte, path, context.
    auto file_context = with_record(cluster_record());
    // These two run state values are set but absent from the expected stream, so a digest that
    // included them would fail the comparison.
    file_context.state.kubernetes_cluster = cluster_record();
    file_context.state.merge_with_existing_kubeconfig = false;
    ex::FingerprintEncoder expected;
    // The second tag marks the record as present; without a record, as in the last check, both
    // tags are false and nothing follows.
    expected.tag(false).tag(true).text("c").text("https://c:6443").u8(0);
    ex::encode_path("/k/config", expected);
    expected.optional_text(std::string("c"));
    EXPECT_EQ(step.input_fingerprint(file_context), ex::input_fingerprint(expected.take()));

    ex::FingerprintEncoder nothing;
    nothing.tag(false).tag(false);
    EXPECT_EQ(step.input_fingerprint(context_with(std::nullopt)), ex::input_fingerprint(nothing.take()));
}
