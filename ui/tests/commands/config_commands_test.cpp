// first_time_installation and get_config, through the command handler over installers made
// here, and through installer-invoke over a fresh state directory.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "context/state.h"
#include "executors/tasks/product/bundle.h"
#include "installer/builder.h"
#include "installer_fixture.h"

#include "../test_process.h"
#include "support/catalogue_fixture.h"

namespace {

using namespace qv_ui_test;
namespace config = installer_commons::config;

const std::string default_config_json =
    R"({"settings":{"name":"","env":"","custom_values":null,"harbor":null,"ssh":null,"kube_config":null,"global":null},)"
    R"("install_steps":["vm","k8s","kubeconfig","bundle"],"infrastructure":null,"products":null,"cert_manager":null,)"
    R"("platform_core":null})";

config::Config yaml_config(const std::string& text) {
    auto c = config::read_config_yaml(text);
    EXPECT_TRUE(c) << c.error().chain();
    return c ? *c : config::default_config();
}

TEST(FirstTimeInstallation, OnlyAStoredRunCounts) {
    const struct {
        std::shared_ptr<installer_commons::context::store::ContextStore> store;
        std::string answer;
    } cases[] = {
        {nullptr, "true"},  // no store yet: cannot tell
        {std::make_shared<FakeStore>(false), "true"},
        {std::make_shared<FakeStore>(true), "false"},
    };
    for (const auto& c : cases) {
        TestApp t(make_installer(config::default_config(), c.store));
        EXPECT_EQ(t.call("first_time_installation"), c.answer);
    }
}

TEST(GetConfig, TheDefaultConfigurationInDeclarationOrder) {
    TestApp t;
    EXPECT_EQ(t.call("get_config"), default_config_json);
}

TEST(GetConfig, WrittenFormOfTheParticulars) {
    const struct {
        std::string yaml;
        std::string expected;  // a part of the answer
    } cases[] = {
        // The alias is read, the one provider name is written.
        {"settings: {name: a, env: b}\ninfrastructure:\n  type: full_install\n  vm_config: {master_count: 1, worker_count: 0}\n"
         "  provider_credentials: {provider: openstack, auth_url: 'https://id.example/v3', username: u, domain_name: d,"
         " tenant_name: t, network_name: n, network_uuid: 11111111-2222-3333-4444-555555555555,"
         " image_uuid: 11111111-2222-3333-4444-555555555556}\n",
         R"("provider_credentials":{"provider":"virtuozzo","auth_url":"https://id.example/v3","username":"u",)"
         R"("domain_name":"d","tenant_name":"t","network_name":"n","network_uuid":"11111111-2222-3333-4444-555555555555",)"
         R"("image_uuid":"11111111-2222-3333-4444-555555555556"})"},
        // No passphrase: no key at all; with one: the text.
        {"settings: {name: a, env: b, ssh: {user: root, public_key: {path: /k.pub}, private_key: {path: /k}}}\n",
         R"("ssh":{"user":"root","public_key":{"path":"/k.pub"},"private_key":{"path":"/k"}})"},
        {"settings: {name: a, env: b, ssh: {user: root, public_key: {path: /k.pub}, private_key: {path: /k},"
         " private_key_password: pw}}\n",
         R"("private_key":{"path":"/k"},"private_key_password":"pw"})"},
        // A node without a port: the key is there, null.
        {"settings: {name: a, env: b}\ninfrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:\n"
         "    control_plane_nodes: [{hostname: 10.0.0.1}]\n    worker_nodes: []\n",
         R"("infrastructure":{"type":"k8s_installation","kuberenetes_cluster":{"control_plane_nodes":)"
         R"([{"hostname":"10.0.0.1","ssh_port":null,"ssh_user":null,"authentication":null}],"worker_nodes":[]}})"},
        // Keys that are numbers or booleans become member names, in the mapping's order.
        {"settings: {name: a, env: b, custom_values: {1: one, true: yes}}\n", R"("custom_values":{"1":"one","true":"yes"})"},
    };
    for (const auto& c : cases) {
        TestApp t(make_installer(yaml_config(c.yaml)));
        std::string answer = t.call("get_config");
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.yaml << "\n" << answer;
        EXPECT_EQ(answer.find("password\":\"from"), std::string::npos);
    }
}

TEST(GetConfig, AMappingKeyJsonCannotNameFails) {
    TestApp t(make_installer(yaml_config("settings: {name: a, env: b, custom_values: {~: x}}\n")));
    EXPECT_EQ(t.call("get_config"), R"(error: "JSON error: key must be a string")");
}

// A running install holds the mutex: both commands answer once it ends, get_config with the
// configuration that install put in.
TEST(GetConfig, WaitsForARunningInstall) {
    TestApp t(make_installer(config::default_config(), std::make_shared<FakeStore>(true)));
    auto held = t.hold();
    auto config = t.start("get_config");
    auto first = t.start("first_time_installation");
    EXPECT_EQ(config.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    (**held)->context.config.settings.name = "from the install";
    held.reset();
    ASSERT_EQ(config.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(TestApp::text(config.get()).find(R"({"settings":{"name":"from the install",)"), std::string::npos);
    EXPECT_EQ(TestApp::text(first.get()), "false");
}

// Through installer-invoke, the same set-up as the window, over an empty state directory.
TEST(ConfigCommandsInvoke, AFreshStateDirectory) {
    char tmpl[] = "/tmp/qv-config-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::map<std::string, std::optional<std::string>> env{{"INSTALLER_STATE_DIR", tmpl}};
    auto first = qv_test::run({QV_INVOKE_BIN, "first_time_installation"}, env);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "true\n");
    auto config = qv_test::run({QV_INVOKE_BIN, "get_config"}, env);
    EXPECT_EQ(config.status, 0) << config.err;
    EXPECT_EQ(config.out, default_config_json + "\n");
    std::filesystem::remove_all(tmpl);
}

// Through installer-invoke over a state directory that holds a run: the stored configuration
// comes back (the provider alias written as its one name), an unreadable meta.yaml still counts
// as a stored run, and the module commands read the stored run state.
TEST(ConfigCommandsInvoke, AStoredStateDirectory) {
    char tmpl[] = "/tmp/qv-config-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::map<std::string, std::optional<std::string>> env{{"INSTALLER_STATE_DIR", tmpl}};
    const std::string module = "10000000-0000-4000-8000-000000000001";
    std::ofstream(dir / "config.yaml")
        << "settings: {name: acme, env: prod}\ninstall_steps: [bundle]\ninfrastructure:\n  type: full_install\n"
           "  vm_config: {master_count: 1, worker_count: 0}\n"
           "  provider_credentials: {provider: openstack, auth_url: 'https://id.example/v3', username: u,"
           " domain_name: d, tenant_name: t, network_name: n, network_uuid: 11111111-2222-3333-4444-555555555555,"
           " image_uuid: 11111111-2222-3333-4444-555555555556}\n";
    std::ofstream(dir / "meta.yaml") << "status: completed\nmodified_at: 2026-12-01T10:00:00Z\ndata:\n"
                                        "  installed_modules: ['"
                                     << module << "']\n  installed_module_resources:\n    '" << module
                                     << "': {cpu: 1500m, memory: 1000M, storage: 16.5Gi}\n";

    auto first = qv_test::run({QV_INVOKE_BIN, "first_time_installation"}, env);
    EXPECT_EQ(first.out, "false\n") << first.err;
    auto config = qv_test::run({QV_INVOKE_BIN, "get_config"}, env);
    EXPECT_EQ(config.status, 0) << config.err;
    EXPECT_NE(config.out.find(R"({"settings":{"name":"acme","env":"prod",)"), std::string::npos) << config.out;
    EXPECT_NE(config.out.find(R"("install_steps":["bundle"])"), std::string::npos) << config.out;
    EXPECT_NE(config.out.find(R"("provider_credentials":{"provider":"virtuozzo",)"), std::string::npos) << config.out;
    auto installed = qv_test::run({QV_INVOKE_BIN, "get_installed_modules"}, env);
    EXPECT_EQ(installed.out, "[\"" + module + "\"]\n") << installed.err;
    auto resources = qv_test::run({QV_INVOKE_BIN, "get_installed_module_resources"}, env);
    EXPECT_EQ(resources.out, "{\"" + module + "\":{\"cpu\":1.5,\"memory_mb\":953,\"storage_mb\":16896}}\n")
        << resources.err;

    // A meta.yaml that does not read: the installer starts as on a first run, but the page is
    // told that a run is stored, so it asks for the configuration instead of starting afresh.
    std::ofstream(dir / "meta.yaml") << "status: [\n";
    auto damaged = qv_test::run({QV_INVOKE_BIN, "first_time_installation"}, env);
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_EQ(damaged.out, "false\n");
    std::filesystem::remove_all(dir);
}

// The stored run the next start finds: nothing, or the step the next run starts with, by the
// run loop's own rule over the stored configuration and run state. A module is recorded as
// installed before it is deployed, and the product step deploys every module again; a step that
// completed is passed by only while its fingerprint matches and what it recorded holds.
TEST(GetLastRun, TheStepTheNextRunStartsWith) {
    char tmpl[] = "/tmp/qv-last-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::map<std::string, std::optional<std::string>> env{{"INSTALLER_STATE_DIR", tmpl},
                                                                {"INSTALLER_BUNDLE", qv_test::fixture_catalogue_path()}};
    const std::string base = "10000000-0000-4000-8000-000000000001";
    const std::string files = "10000000-0000-4000-8000-000000000003";
    const std::string config_text =
        "settings: {name: acme, env: prod}\ninfrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:\n"
        "    control_plane_nodes: [{hostname: 10.0.0.1}]\n    worker_nodes: [{hostname: 10.0.0.2}]\n"
        "products: {bundles_to_install: ['" + base + "', '" + files + "']}\n";
    std::ofstream(dir / "config.yaml") << config_text;

    // The fingerprints the executors take of that configuration, as a run that completed them
    // recorded them.
    std::map<std::string, std::string> fingerprint;
    {
        std::ifstream in(qv_test::fixture_catalogue_path());
        std::stringstream catalogue_text;
        catalogue_text << in.rdbuf();
        auto catalogue = installer_commons::executors::tasks::product::parse_bundle_catalogue(catalogue_text.str());
        ASSERT_TRUE(catalogue) << catalogue.error().chain();
        const auto context = installer_commons::context::new_install_context(yaml_config(config_text), dir);
        for (const auto& executor : installer_commons::installer::make_pipeline(std::move(*catalogue)))
            fingerprint[executor->id()] = executor->input_fingerprint(context);
    }
    namespace ctx = installer_commons::context;
    const config::KubernetesCluster token_record{
        "acme", "https://10.0.0.1:6443",
        config::ServiceAccountToken{"https://10.0.0.1:6443", installer_commons::util::SecretString("t0ken")}};
    // A kubeconfig file an earlier process stored, gone with it.
    const config::KubernetesCluster file_record{"acme", "https://10.0.0.1:6443",
                                                config::KubeconfigFile{dir / "gone" / "kubeconfig", std::nullopt, nullptr}};
    const std::string cluster_done = R"({"id":")" + base + R"(","name":"Installing Base"})";
    const std::string kubeconfig = R"({"id":"kubeconfig","name":"Kubernetes Credentials Setup"})";
    const std::string k8s = R"({"id":"k8s","name":"Kubernetes Cluster Provisioning"})";
    const struct {
        std::string label;
        std::optional<ctx::RunStatus> status;  // none: no meta.yaml
        ctx::StepHashes hashes;
        std::optional<config::KubernetesCluster> cluster;
        std::vector<std::string> installed;
        std::string answer;
    } cases[] = {
        {"no stored run", std::nullopt, {}, std::nullopt, {}, "null"},
        {"completed", ctx::RunStatus::completed, {}, std::nullopt, {}, "null"},
        {"ended in the first step", ctx::RunStatus::in_progress, {}, std::nullopt, {},
         R"({"status":"in_progress","step":)" + k8s + "}"},
        // Base failed after it was recorded: the product step starts again with it.
        {"failed in the first module", ctx::RunStatus::failed,
         {{"k8s", fingerprint["k8s"]}, {"kubeconfig", fingerprint["kubeconfig"]}}, token_record, {base},
         R"({"status":"failed","step":)" + cluster_done + "}"},
        {"failed in the second module", ctx::RunStatus::failed,
         {{"k8s", fingerprint["k8s"]}, {"kubeconfig", fingerprint["kubeconfig"]}}, token_record, {base, files},
         R"({"status":"failed","step":)" + cluster_done + "}"},
        // The credentials step completed, but what it recorded is not there to reuse.
        {"kubeconfig file gone", ctx::RunStatus::failed,
         {{"k8s", fingerprint["k8s"]}, {"kubeconfig", fingerprint["kubeconfig"]}}, file_record, {base},
         R"({"status":"failed","step":)" + kubeconfig + "}"},
        {"no cluster record", ctx::RunStatus::failed,
         {{"k8s", fingerprint["k8s"]}, {"kubeconfig", fingerprint["kubeconfig"]}}, std::nullopt, {},
         R"({"status":"failed","step":)" + kubeconfig + "}"},
        // Completed over another configuration: the next run stops at the cluster step.
        {"cluster of another configuration", ctx::RunStatus::failed, {{"k8s", "a"}, {"kubeconfig", "b"}}, token_record,
         {}, R"({"status":"failed","step":)" + k8s + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(dir / "meta.yaml");
        if (c.status) {
            ctx::Meta meta;
            meta.status = *c.status;
            meta.completed_steps_hashes = c.hashes;
            meta.data.kubernetes_cluster = c.cluster;
            for (const auto& id : c.installed) meta.data.installed_modules.insert(*installer_commons::util::Uuid::parse(id));
            auto text = ctx::meta_to_yaml(meta);
            ASSERT_TRUE(text) << text.error().chain();
            std::ofstream(dir / "meta.yaml") << *text;
        }
        auto r = qv_test::run({QV_INVOKE_BIN, "get_last_run"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.answer + "\n") << r.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
