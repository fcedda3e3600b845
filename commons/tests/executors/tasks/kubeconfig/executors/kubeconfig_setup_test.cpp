// The kubeconfig step end to end: the record fetched from a node simulated by a real sshd (or
// taken from settings.kube_config), checked against a loopback Kubernetes API, stored only
// when the check passes, and usable again by a later process.
#include <gtest/gtest.h>

#include <fstream>

#include "context/state.h"
#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "support/kube_api_server.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace ke = installer_commons::executors::tasks::kubeconfig::executors;
namespace ssh = installer_commons::installer::utils::ssh;
namespace ctx = installer_commons::context;
namespace cfg = installer_commons::config;
namespace fs = std::filesystem;
using installer_commons::util::SecretString;

namespace {

// One control-plane node at loopback, its three other fields left empty. With this section present
// the step takes the built-cluster path; port, user and key come from the run state that
// built_cluster() fills, not from here.
cfg::Infrastructure k8s_installation() {
    cfg::Infrastructure::K8sInstallation installation;
    installation.kuberenetes_cluster.control_plane_nodes = {{"127.0.0.1", std::nullopt, std::nullopt, std::nullopt}};
    return cfg::Infrastructure{installation};
}

// std::get throws when the record holds a token or client certificate, so a call also checks that
// a file record was stored. The reference points into `record` and must not outlive it.
const cfg::KubeconfigFile& file_method(const cfg::KubernetesCluster& record) {
    return std::get<cfg::KubeconfigFile>(record.auth_method);
}

// The API server, the sshd and the keys are started once and shared by the tests, while the home
// folder, environment and executor are new for each test. What a test changes on the shared
// servers therefore has to be reset in SetUp or measured as a difference.
class KubeconfigStep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This token must match the user token in the node's kubeconfig below and the one the
        // tests put in a record that should pass.
        api_ = new qv_test::KubeApiServer({.token = "admin-token"});
        sshd_ = new qv_test::SshdFixture();
        key_ = new qv_test::KeyPair(sshd_->make_key("id_node", qv_test::KeyKind::ed25519));
        // The SSH settings' key is no key of the node's.
        settings_key_ = new qv_test::KeyPair(sshd_->make_key("id_settings", qv_test::KeyKind::ed25519));
        // The node prints a kubeconfig for the loopback API: its CA as data, a token user.
        const fs::path file = sshd_->dir() / "rke2.yaml";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before sshd can print it. The CA goes in as base64 data, which lets the
        // fetched file be verified even in tests that point SSL_CERT_FILE at a path that does not
        // exist.
        std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: default\nclusters:\n- name: default\n"
                               "  cluster:\n    server: "
                            << api_->url() << "\n    certificate-authority-data: "
                            << installer_commons::util::base64_encode(api_->ca_pem())
                            << "\ncontexts:\n- name: default\n  context: {cluster: default, user: default}\n"
                               "users:\n- name: default\n  user: {token: admin-token}\n";
        // Only the node's key is authorized. A fetch that logged in with the SSH settings' key
        // would be turned away, so a successful fetch shows that the node's own key was used.
        sshd_->authorize(*key_, qv_test::SshdFixture::forced_command("cat '" + file.string() + "'"));
        sshd_->start();
    }
    // The static members are plain pointers without an owner, so what SetUpTestSuite created is
    // freed by hand.
    static void TearDownTestSuite() {
        delete sshd_;
        delete key_;
        delete settings_key_;
        delete api_;
    }

    // HOME moves the merged .kube/config into the test's own folder, and TMPDIR does the same for
    // temporary kubeconfigs, which is what the path checks compare against. KUBECONFIG_PATH is
    // cleared so that a value from the caller's shell cannot take part. The empty reviews object
    // undoes a denial that an earlier test left on the shared API server.
    void SetUp() override {
        fs::create_directories(tmp_);
        env_.set("HOME", home_.path.string()).unset("KUBECONFIG_PATH").set("TMPDIR", tmp_.string());
        api_->set_reviews(nlohmann::json::object());
    }

    // A context for the built cluster: infrastructure, the node's access in the run state. The
    // node has a user and key of its own; the SSH settings' user does not exist on it.
    ctx::InstallContext built_cluster() const {
        ctx::InstallContext context;
        context.config.infrastructure = k8s_installation();
        // The known_hosts file lies in the test's home, so no host key is carried from one test to
        // the next.
        context.ssh_manager = std::make_unique<ssh::SshManager>(
            cfg::SshConfig{"qv-settings-user", {}, {settings_key_->private_key.string()}, std::nullopt},
            ssh::SshClientOptions{ssh::KnownHostsStore::open(home_.path / "known_hosts"), {}});
        // The node is listed as a control-plane node with the port sshd listens on; the second,
        // empty list is the workers. The fetch reads the node from here, so removing or changing
        // this entry is how the failure tests steer the step.
        context.state.credentials = ctx::ClusterCredentials{
            {{"127.0.0.1", sshd_->port(), sshd_->user(), ctx::PrivateKeyPath{key_->private_key}}}, {}};
        return context;
    }
    cfg::KubernetesCluster token_record(std::string token) const {
        return {"ops", "https://ops.example", cfg::ServiceAccountToken{api_->url(), SecretString(token)}};
    }

    static inline qv_test::KubeApiServer* api_ = nullptr;
    static inline qv_test::SshdFixture* sshd_ = nullptr;
    static inline qv_test::KeyPair* key_ = nullptr;
    static inline qv_test::KeyPair* settings_key_ = nullptr;
    // Has to stay above tmp_, whose initializer reads home_.path: members are initialized in the
    // order of their declaration.
    qv_test::TempDir home_;
    fs::path tmp_ = home_.path / "tmp";
    qv_test::EnvGuard env_;
    ke::KubeconfigSetupExecutor step_;
};

// Both sources are present, but the configured record has a wrong token and no usable CA. Success
// is possible only with the file fetched from the node, so the test need not ask the step which
// source it chose.
TEST_F(KubeconfigStep, TheBuiltClusterWinsOverTheConfiguredRecord) {
    env_.set("SSL_CERT_FILE", "/nonexistent");  // the configured record would fail its TLS check
    auto context = built_cluster();
    context.config.settings.kube_config = token_record("wrong");
    context.state.vm_config = cfg::VMConfig{};
    // The prefix names the result: the node's file calls its context "default", and the stored
    // record and its context are both expected to be "lab".
    context.state.vm_config->vm_name_prefix = "lab";
    installer_commons::log::set_filter("info");
    // The capture must exist before execute() runs, and the filter above must let info lines
    // through, or there would be nothing to compare.
    qv_test::LogCapture logs;

    ASSERT_TRUE(step_.execute(context).has_value());
    const auto& record = context.state.kubernetes_cluster;
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "lab");
    EXPECT_EQ(record->server_url, api_->url());
    // Merging was not turned off here, so the result lands in the home folder's config. The last
    // test turns it off and gets a temporary file instead.
    EXPECT_EQ(file_method(*record).path, home_.path / ".kube" / "config");
    EXPECT_EQ(file_method(*record).context, "lab");
    EXPECT_TRUE(step_.recorded_results_usable(context));

    const std::string setup = "installer_commons::executors::tasks::kubeconfig::executors::kubeconfig_setup: ";
    const std::string fetch = "installer_commons::executors::tasks::kubeconfig::executors::fetch_kubeconfig: ";
    const auto all = logs.records();
    // Gives a line's index, or all.size() when it was never logged. A missing line on the left of
    // a comparison thus fails it, since no index is larger. The success line stands on the right
    // once, so it is compared with all.size() as well to show that it exists.
    auto position = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
    EXPECT_LT(position("info " + setup + "Setting up Kubernetes credentials..."),
              position("info " + fetch + "Fetching Kubernetes configuration from first master node..."));
    EXPECT_LT(position("info " + fetch + "Fetching kubeconfig from " + sshd_->user() + "@127.0.0.1..."),
              position("info " + setup + "✓ Kubernetes credentials validated successfully"));
    EXPECT_LT(position("info " + setup + "✓ Kubernetes credentials validated successfully"),
              static_cast<std::ptrdiff_t>(all.size()));

    // The node's own login fetched the file; the settings' user never reached the node.
    EXPECT_EQ(sshd_->log().find("qv-settings-user"), std::string::npos) << sshd_->log();

    // The operator removes the merged file: the step must run again.
    fs::remove(home_.path / ".kube" / "config");
    EXPECT_FALSE(step_.recorded_results_usable(context));
}

// The context has no infrastructure section, so the step falls back to settings.kube_config and no
// node is involved.
TEST_F(KubeconfigStep, AFailedCheckKeepsTheRecordedCluster) {
    // A token record has no field for a CA, so the loopback API is trusted through the system
    // roots, which this variable replaces.
    env_.set("SSL_CERT_FILE", api_->ca_file().string());
    ctx::InstallContext context;
    context.config.settings.kube_config = token_record("admin-token");
    const cfg::KubernetesCluster old{"old", "https://old:6443", cfg::KubeconfigFile{"/k/old", "old", nullptr}};
    context.state.kubernetes_cluster = old;

    // A single denied permission is enough to fail the whole check; what the object does not list
    // counts as granted, as the empty object below shows.
    api_->set_reviews({{"rbac.authorization.k8s.io/clusterroles/escalate", "deny"}});
    auto denied = step_.execute(context);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "Insufficient permissions: Some required resource permissions are missing");
    // Compares the whole record, so a partial overwrite before the check would be noticed too.
    EXPECT_EQ(context.state.kubernetes_cluster, old);

    // Granted: the configured record, unchanged, is stored.
    api_->set_reviews(nlohmann::json::object());
    ASSERT_TRUE(step_.execute(context).has_value());
    EXPECT_EQ(context.state.kubernetes_cluster, token_record("admin-token"));
    EXPECT_TRUE(step_.recorded_results_usable(context));
}

TEST_F(KubeconfigStep, AnOperatorFileWithoutAContextIsCheckedAndUsedWithItsCurrentContext) {
    // "default" names another cluster, which nothing answers; the current context is the API's.
    const fs::path file = home_.path / "operator-config";
    std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: work\nclusters:\n- name: work\n"
                           "  cluster:\n    server: " << api_->url() << "\n    certificate-authority: "
                        << api_->ca_file().string()
                        << "\n- name: other\n  cluster:\n    server: https://127.0.0.1:1\n"
                           "contexts:\n- name: work\n  context: {cluster: work, user: admin}\n"
                           "- name: default\n  context: {cluster: other, user: admin}\n"
                           "users:\n- name: admin\n  user: {token: admin-token}\n";
    ctx::InstallContext context;
    // The missing context name is the point of this test. The null pointer is the temporary-file
    // owner: the operator's file belongs to nobody here and must survive the record.
    context.config.settings.kube_config = cfg::KubernetesCluster{"ops", api_->url(), cfg::KubeconfigFile{file, std::nullopt, nullptr}};
    ASSERT_TRUE(step_.execute(context).has_value());
    ASSERT_TRUE(context.state.kubernetes_cluster.has_value());
    EXPECT_EQ(file_method(*context.state.kubernetes_cluster).path, file);
    // The record went in without a context and is stored with "work", so later users need not work
    // it out again from a file that may have changed.
    EXPECT_EQ(file_method(*context.state.kubernetes_cluster).context, "work");
    // helm and kubectl are given the context that was checked.
    auto handle = installer_commons::executors::tasks::kubeconfig::models::kubeconfig_for_cluster(
        *context.state.kubernetes_cluster);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->context, "work");

    // A file without a current context names no cluster: the step fails before any request.
    std::ofstream(file) << "apiVersion: v1\nkind: Config\ncontexts:\n- name: default\n  context: {cluster: other}\n";
    // A separate context, because the first one already holds a stored cluster and could not show
    // that the refused run stored nothing.
    ctx::InstallContext unnamed;
    unnamed.config.settings.kube_config = context.config.settings.kube_config;
    auto refused = step_.execute(unnamed);
    ASSERT_FALSE(refused.has_value());
    // message() gives the outermost text only; the reason, a missing current context, sits in the
    // error's cause.
    EXPECT_EQ(refused.error().message(), "Kubeconfig error");
    EXPECT_FALSE(unnamed.state.kubernetes_cluster.has_value());
}

TEST_F(KubeconfigStep, MissingInputsFailBeforeAnyContact) {
    // Each case starts from a complete built_cluster() and takes away one input, so the error can
    // be blamed on that input. In the first case the credentials are still in the state, but
    // without an infrastructure section they are not used.
    struct Case {
        const char* name;
        std::function<void(ctx::InstallContext&)> change;
        const char* message;
    } cases[] = {
        {"nothing to use", [](ctx::InstallContext& c) { c.config.infrastructure.reset(); },
         "No `infrastructure` section configured and no `settings.kube_config` provided"},
        {"no credentials", [](ctx::InstallContext& c) { c.state.credentials.reset(); },
         "Missing ClusterCredentials in context for inferred kubeconfig setup"},
        {"no control-plane node", [](ctx::InstallContext& c) { c.state.credentials->control_plane_nodes.clear(); },
         "No master nodes found in ClusterCredentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = built_cluster();
        c.change(context);
        auto result = step_.execute(context);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_FALSE(context.state.kubernetes_cluster.has_value());
    }
    // Checked once after the loop because the cases share one home folder: had any of them begun a
    // merge, the folder would be there.
    EXPECT_FALSE(fs::exists(home_.path / ".kube"));
}

// A resumed run takes the nodes from meta.yaml: one that node validation would refuse is refused
// here too, with the same text, before any line of the fetch is logged or the node is contacted.
TEST_F(KubeconfigStep, ANodeFromMetaYamlThatFailsTheNodeCheckIsRefusedBeforeTheFetch) {
    // The values hold a second setting after a blank, a line break, a Unicode line separator in
    // the user name, or brackets around the address. An empty user means the sshd's real one, so
    // that the host alone is bad in that row.
    const struct {
        std::string host, user;
        bool worker;  // the bad node is a worker behind a good first master
    } rows[] = {
        {"127.0.0.1 ansible_host=10.6.6.6", "", false},
        {"127.0.0.1\nrke2_token=evil", "", false},
        {"127.0.0.1", "me\u2028evil", false},
        {"[127.0.0.1]", "", false},
        {"10.0.0.9\nx", "", true},
    };
    // Counts the connections sshd has logged. The server is shared and earlier tests have
    // connected already, so only the difference before and after a run says anything. Searching on
    // from at + 1 keeps the same match from being counted twice.
    const auto connections = [] {
        const auto log = sshd_->log();
        std::size_t n = 0;
        for (auto at = log.find("Connection from"); at != std::string::npos; at = log.find("Connection from", at + 1)) ++n;
        return n;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        auto written = built_cluster();
        ctx::NodeCredentials bad{row.host, sshd_->port(), row.user.empty() ? sshd_->user() : row.user,
                                 ctx::PrivateKeyPath{key_->private_key}};
        if (row.worker)
            written.state.credentials->worker_nodes.push_back(bad);
        else
            written.state.credentials->control_plane_nodes.front() = bad;
        ctx::Meta meta;
        meta.data = written.state;
        auto context = built_cluster();
        // The bad value goes through YAML and back as in a resumed run. value() would throw if
        // writing or reading refused it, so reaching the next line shows that the refusal is left
        // to the step. The configuration and SSH manager still come from a fresh built_cluster().
        context.state = ctx::read_meta(ctx::meta_to_yaml(meta).value()).value().data;

        // Supplies the expected error. Comparing the full chains instead of a fixed text keeps the
        // step and the node validation in agreement when the wording changes.
        const auto validated = installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes(context);
        ASSERT_FALSE(validated.has_value());
        const auto before = connections();
        installer_commons::log::set_filter("info");
        qv_test::LogCapture logs;
        auto result = step_.execute(context);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), validated.error().chain());
        EXPECT_TRUE(logs.matching("fetch_kubeconfig").empty()) << testing::PrintToString(logs.records());
        EXPECT_EQ(connections(), before) << sshd_->log();
        EXPECT_FALSE(context.state.kubernetes_cluster.has_value());
    }
}

// The temporary file lives as long as some record that holds its owner. The inner block plays the
// first process: at its closing brace both the context and the Meta copy go, and with them the
// file. A copy kept outside the block would keep the file alive.
TEST_F(KubeconfigStep, ATemporaryKubeconfigOfAnEndedProcessIsMadeAgain) {
    env_.set("SSL_CERT_FILE", "/nonexistent");  // the fetched file carries its own CA
    fs::path first_path;
    std::string persisted;
    {
        auto context = built_cluster();
        context.state.merge_with_existing_kubeconfig = false;
        ASSERT_TRUE(step_.execute(context).has_value());
        first_path = file_method(*context.state.kubernetes_cluster).path;
        EXPECT_EQ(first_path.parent_path(), tmp_);
        EXPECT_TRUE(step_.recorded_results_usable(context));
        ctx::Meta meta;
        meta.data = context.state;
        persisted = ctx::meta_to_yaml(meta).value();
    }
    // The process ended: its temporary file is gone, only the path is in meta.yaml.
    EXPECT_FALSE(fs::exists(first_path));
    auto context = built_cluster();
    // YAML restores the path but not the owner of the file, so the step has to treat the record as
    // unusable whether or not something exists at that path.
    context.state = ctx::read_meta(persisted).value().data;
    EXPECT_EQ(file_method(*context.state.kubernetes_cluster).path, first_path);
    EXPECT_FALSE(step_.recorded_results_usable(context));
    // Even a file planted under that name is not taken for it.
    std::ofstream(first_path) << "kind: Config\n";
    EXPECT_FALSE(step_.recorded_results_usable(context));

    ASSERT_TRUE(step_.execute(context).has_value());
    const fs::path second_path = file_method(*context.state.kubernetes_cluster).path;
    // The file written above still occupies the first name, so the new run has to choose another
    // one rather than overwrite it.
    EXPECT_NE(second_path, first_path);
    EXPECT_TRUE(fs::exists(second_path));
    EXPECT_TRUE(step_.recorded_results_usable(context));
    // SSL_CERT_FILE still names nothing, so this passes only because the new file carries the
    // API's CA itself.
    EXPECT_TRUE(ke::validate_permissions(*context.state.kubernetes_cluster).has_value());
}

}  // namespace
