// The whole install on existing machines through installer-invoke, every part real except what
// Debian lacks: one sshd as two nodes (127.0.0.2 and 127.0.0.3), Debian's ansible-playbook with a
// smoke play in place of the cluster playbook, the kubeconfig printed by the nodes' forced
// command, the loopback Kubernetes API on the first node's address, and recording stand-ins
// for helm and kubectl.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>

#include "../test_process.h"
#include "context/store/file_store.h"
#include "loopback_install.h"
#include "support/processes.h"

namespace {

using namespace qv_e2e;
namespace ctx = installer_commons::context;

constexpr auto run_limit = std::chrono::minutes(3);

class WholeInstall : public testing::Test {
protected:
    static void SetUpTestSuite() { machines_ = new LoopbackMachines(); }
    static void TearDownTestSuite() {
        delete machines_;
        machines_ = nullptr;
    }
    void SetUp() override {
        machines_->clear_node_log();
        machines_->api().clear_requests();
    }

    std::vector<std::string> invoke_argv(const json& config) const {
        std::vector<std::string> argv{QV_INVOKE_BIN};
        for (auto& o : home_.invoke_options()) argv.push_back(o);
        argv.push_back("install");
        argv.push_back(json{{"config", config}}.dump());
        return argv;
    }
    qv_test::ProcessResult install(const json& config) {
        return qv_test::run(invoke_argv(config), home_.env(), run_limit);
    }
    ctx::Meta meta() const {
        ctx::store::FileStore store(home_.state());
        auto loaded = store.load();
        EXPECT_TRUE(loaded && *loaded) << (loaded ? "no meta.yaml" : loaded.error().chain());
        return loaded && *loaded ? std::move(**loaded) : ctx::Meta{};
    }
    // "namespace/chart version" of every release the stand-in helm holds.
    std::vector<std::string> releases() const {
        std::vector<std::string> out;
        const auto dir = home_.cli().state() / "releases";
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            auto r = json::parse(qv_test::read_text(e.path()));
            out.push_back(r["metadata"]["namespace"].get<std::string>() + "/" + r["metadata"]["name"].get<std::string>() +
                          " " + r["metadata"]["version"].get<std::string>());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> helm_commands(const std::string& first_word) {
        std::vector<std::string> out;
        for (const auto& c : home_.cli().commands())
            if (!c.empty() && c[0] == first_word) {
                std::string line;
                for (const auto& w : c) line += (line.empty() ? "" : " ") + w;
                out.push_back(line);
            }
        return out;
    }

    static LoopbackMachines* machines_;
    InstallHome home_;
};

LoopbackMachines* WholeInstall::machines_ = nullptr;

// The ids of the planned steps for the whole pipeline of an existing-machines install.
std::vector<std::string> planned_ids(const std::vector<std::string>& modules, bool provisioning) {
    std::vector<std::string> ids;
    if (provisioning) ids.push_back("k8s");
    ids.push_back("kubeconfig");
    for (const auto& m : modules) ids.push_back(m);
    return ids;
}

std::vector<std::string> expected_events(const std::vector<std::string>& pending, const std::vector<std::string>& run) {
    std::vector<std::string> out;
    for (const auto& id : pending) out.push_back(id + " pending");
    for (const auto& id : run) {
        out.push_back(id + " started");
        out.push_back(id + " completed");
    }
    return out;
}

TEST_F(WholeInstall, ExistingMachinesFromNodesToReleasesAndAgain) {
    const auto modules = all_module_ids();
    const json config = existing_machines_config(*machines_, modules);
    auto first = install(config);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "null\n");

    // Every planned step announced, then started and completed in order.
    std::vector<std::string> steps = planned_ids(modules, true);
    EXPECT_EQ(progress_events(first.err), expected_events(steps, steps)) << first.err;

    // Both nodes answered the probe, ran the play and the first one gave its kubeconfig.
    for (const auto& host : machines_->hosts())
        EXPECT_EQ(machines_->count_commands(host, "echo SSH connection successful"), 1u) << host;
    EXPECT_EQ(machines_->count_commands("127.0.0.2", "sudo cat /etc/rancher/rke2/rke2.yaml"), 1u);
    EXPECT_EQ(machines_->count_commands("127.0.0.3", "sudo cat /etc/rancher/rke2/rke2.yaml"), 0u);
    const auto play = home_.play_results();
    ASSERT_EQ(play.size(), 2u) << first.err;
    EXPECT_EQ(play.at("master-1"), "127.0.0.2 masters registry.e2e.test robot-e2e - 64 15\n");
    EXPECT_EQ(play.at("worker-1"), "127.0.0.3 workers registry.e2e.test robot-e2e - 64 15\n");

    // meta.yaml: completed, no fingerprints left, the run's records kept.
    const ctx::Meta done = meta();
    EXPECT_EQ(done.status, ctx::RunStatus::completed);
    EXPECT_TRUE(done.completed_steps_hashes.empty());
    ASSERT_TRUE(done.data.credentials.has_value());
    EXPECT_EQ(done.data.credentials->control_plane_nodes.at(0).hostname, "127.0.0.2");
    ASSERT_TRUE(done.data.kubernetes_cluster.has_value());
    EXPECT_EQ(done.data.kubernetes_cluster->server_url, machines_->api_url());
    EXPECT_EQ(done.data.installed_modules.size(), modules.size());

    // The operator's kubeconfig, merged and owner-only, as Debian's kubectl reads it.
    ASSERT_TRUE(fs::exists(home_.operator_kubeconfig()));
    EXPECT_EQ(fs::status(home_.operator_kubeconfig()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto view = qv_test::run({"/usr/bin/kubectl", "config", "view", "--raw", "-o", "json"},
                             {{"KUBECONFIG", home_.operator_kubeconfig().string()}, {"HOME", home_.home().string()}});
    ASSERT_EQ(view.status, 0) << view.err;
    const json kubeconfig = json::parse(view.out);
    EXPECT_EQ(kubeconfig["current-context"], "default");
    EXPECT_EQ(kubeconfig["clusters"][0]["cluster"]["server"], machines_->api_url());
    EXPECT_EQ(kubeconfig["users"][0]["user"]["token"], LoopbackMachines::token);

    // The stand-ins: one login per module, every release of the catalogue installed, each
    // helm call pointed at the merged kubeconfig; the registry password on no command line.
    EXPECT_EQ(releases(), releases_of(modules));
    EXPECT_EQ(helm_commands("registry").size(), modules.size());
    for (const auto& run : home_.cli().runs()) {
        EXPECT_EQ(run["env"].value("KUBECONFIG", ""), home_.operator_kubeconfig().string()) << run["argv"].dump();
        EXPECT_EQ(run["argv"].dump().find(InstallHome::registry_password), std::string::npos) << run["argv"].dump();
        EXPECT_EQ(run["env"].dump().find(InstallHome::registry_password), std::string::npos) << run["argv"].dump();
        if (run["argv"].dump().find("\"login\"") != std::string::npos) {
            EXPECT_EQ(run["stdin"], InstallHome::registry_password);
        }
    }
    // The cluster was asked for the rights and got the namespaces and secrets.
    EXPECT_FALSE(machines_->api().reviews_received().empty());
    EXPECT_FALSE(machines_->api().object("namespaces/quorvane").is_null());
    EXPECT_FALSE(machines_->api().object("namespaces/quorvane/secrets/harbor-pull-secret").is_null());

    // A second run: the provisioning step is omitted (its results are recorded), the
    // kubeconfig is reused as it is, and every release is upgraded in place.
    const auto kubeconfig_written = fs::last_write_time(home_.operator_kubeconfig());
    const auto installs_before = helm_commands("install").size();
    machines_->clear_node_log();
    auto second = install(config);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<std::string> after = planned_ids(modules, false);
    EXPECT_EQ(progress_events(second.err), expected_events(after, after)) << second.err;
    EXPECT_EQ(home_.ansible_durations().size(), 1u);
    for (const auto& host : machines_->hosts())
        EXPECT_EQ(machines_->count_commands(host, "echo SSH connection successful"), 0u) << host;
    EXPECT_EQ(fs::last_write_time(home_.operator_kubeconfig()), kubeconfig_written);
    EXPECT_EQ(helm_commands("install").size(), installs_before);
    EXPECT_EQ(releases(), releases_of(modules));
    EXPECT_EQ(meta().status, ctx::RunStatus::completed);
}

}  // namespace

namespace {

using qv_test::process_gone;
using qv_test::wait_until;

TEST_F(WholeInstall, KilledInTheBundleStepItResumesWithoutRepeatingTheCompletedSteps) {
    const auto modules = all_module_ids();
    const json config = existing_machines_config(*machines_, modules);
    // The ninth release (the second module's second chart) waits for a marker that never
    // comes while the installer runs.
    const fs::path ready = home_.root() / "helm-blocked", marker = home_.root() / "helm-go";
    home_.cli().behave("install", {{"skip", 8}, {"block_until", marker.string()}, {"ready", ready.string()}});
    {
        qv_test::Process killed(invoke_argv(config), qv_test::environment_with(home_.env()));
        ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(150)))
            << killed.wait_for(std::chrono::seconds(1)).err;
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        auto ended = killed.wait_for(std::chrono::seconds(20));
        EXPECT_EQ(ended.status, -1);
        // The blocked helm, which does not watch its caller, is ended with the installer.
        const pid_t helm = std::stoi(qv_test::read_text(ready));
        EXPECT_TRUE(wait_until([&] { return process_gone(helm); }, std::chrono::seconds(20)));
        const auto events = progress_events(ended.err);
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events.back(), modules[1] + " started") << ended.err;
    }
    home_.cli().clear_behaviour("install");
    const ctx::Meta interrupted = meta();
    EXPECT_EQ(interrupted.status, ctx::RunStatus::in_progress);
    EXPECT_EQ(interrupted.completed_steps_hashes.size(), 2u);
    EXPECT_TRUE(interrupted.completed_steps_hashes.contains("k8s"));
    EXPECT_TRUE(interrupted.completed_steps_hashes.contains("kubeconfig"));
    const std::size_t installs_before = helm_commands("install").size();
    EXPECT_EQ(installs_before, 9u);

    // Changed machines refuse the completed step by its name and run nothing.
    json moved = config;
    moved["infrastructure"]["kuberenetes_cluster"]["worker_nodes"] = json::array();
    machines_->clear_node_log();
    auto refused = install(moved);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("\"Failed to install: kubernetes provisioning: Executor 'Kubernetes Cluster Provisioning' "
                               "already completed in a previous run but the configuration has changed."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(progress_events(refused.err).back(), "k8s failed");
    EXPECT_EQ(helm_commands("install").size(), installs_before);

    // Started again with the same document: the completed steps are reported completed without
    // running (no playbook, no node contacted), every module is deployed and the run completes.
    auto resumed = install(config);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const auto events = progress_events(resumed.err);
    for (const char* step : {"k8s", "kubeconfig"}) {
        EXPECT_EQ(std::count(events.begin(), events.end(), std::string(step) + " completed"), 1) << resumed.err;
        EXPECT_EQ(std::count(events.begin(), events.end(), std::string(step) + " started"), 0) << resumed.err;
    }
    for (const auto& m : modules) {
        EXPECT_EQ(std::count(events.begin(), events.end(), m + " started"), 1) << m;
        EXPECT_EQ(std::count(events.begin(), events.end(), m + " completed"), 1) << m;
    }
    EXPECT_EQ(home_.ansible_durations().size(), 1u);
    EXPECT_TRUE(machines_->node_commands().empty());
    EXPECT_EQ(releases(), releases_of(modules));
    // The eight releases made before the kill are not installed again; the one the kill
    // interrupted is.
    EXPECT_EQ(helm_commands("install").size(), installs_before + releases_of(modules).size() - 8);
    const ctx::Meta done = meta();
    EXPECT_EQ(done.status, ctx::RunStatus::completed);
    EXPECT_TRUE(done.completed_steps_hashes.empty());
    EXPECT_EQ(done.data.installed_modules.size(), modules.size());
}

// A catalogue module without resources is recorded so that the next process reads the run state:
// it lists every installed module and does not provision the cluster again.
TEST_F(WholeInstall, AModuleWithoutResourcesLeavesARunStateTheNextStartReads) {
    std::string text(installer_commons::executors::tasks::product::builtin_catalogue_text());
    const std::string core_resources = "    resources:\n      cpu: 4\n      memory: 8Gi\n      storage: 40Gi\n";
    const auto at = text.find(core_resources);
    ASSERT_NE(at, std::string::npos);
    text.erase(at, core_resources.size());
    const fs::path catalogue = home_.root() / "catalogue.yaml";
    write_file(catalogue, text, fs::perms::owner_read | fs::perms::owner_write);
    const auto modules = all_module_ids();
    const json config = existing_machines_config(*machines_, modules);
    auto command = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv{QV_INVOKE_BIN, "--bundle", catalogue.string()};
        for (auto& o : home_.invoke_options()) argv.push_back(o);
        for (auto& t : tail) argv.push_back(std::move(t));
        return qv_test::run(argv, home_.env(), run_limit);
    };
    auto first = command({"install", json{{"config", config}}.dump()});
    ASSERT_EQ(first.status, 0) << first.err;

    const char* unreadable = "The persisted installation state could not be read";
    auto listed = command({"get_installed_modules"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err.find(unreadable), std::string::npos) << listed.err;
    auto ids = json::parse(listed.out).get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = modules;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    auto resources = command({"get_installed_module_resources"});
    ASSERT_EQ(resources.status, 0) << resources.err;
    const json needs = json::parse(resources.out);
    EXPECT_EQ(needs.size(), modules.size());
    EXPECT_EQ(needs.at(modules.at(0)), (json{{"cpu", 0.0}, {"memory_mb", 0}, {"storage_mb", 0}}));

    // Run again: the recorded cluster is kept, the playbook does not run a second time.
    auto second = command({"install", json{{"config", config}}.dump()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err.find(unreadable), std::string::npos) << second.err;
    EXPECT_EQ(home_.ansible_durations().size(), 1u);
    EXPECT_EQ(progress_events(second.err), expected_events(planned_ids(modules, false), planned_ids(modules, false)))
        << second.err;
}

}  // namespace

namespace {

// The same install with VMs: a stand-in terraform whose output names two loopback addresses,
// where a second sshd listens on port 22 (the port the VM steps use).
class WholeInstallWithVms : public testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            machines_ = new LoopbackMachines(LoopbackMachines::Options{{"127.0.0.4", "127.0.0.5"}, 22});
        } catch (const std::exception& e) {
            skip_reason_ = new std::string(e.what());
        }
    }
    static void TearDownTestSuite() {
        delete machines_;
        machines_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/sbin/sshd")) << "/usr/sbin/sshd is not installed (Debian's openssh-server)";
        // The VM steps reach their machines on port 22 only, so no free port can stand in for
        // it. A CI run must have it (root, port 22 of those addresses free): there the missing
        // prerequisite fails the case instead of skipping it.
        if (!machines_) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && *ci != '\0')
                FAIL() << "CI is set and the install with VMs cannot run: no sshd on port 22 of 127.0.0.4 and "
                          "127.0.0.5: "
                       << *skip_reason_;
            GTEST_SKIP() << "no sshd on port 22 of 127.0.0.4 and 127.0.0.5 (a CI run fails here): " << *skip_reason_;
        }
        write_file(home_.cli().bin() / "terraform",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" + (home_.root() / "terraform-calls.log").string() + "'\n"
                   "case \"$1\" in\n"
                   "  plan) echo plan > tfplan ;;\n"
                   "  apply) echo applied >> terraform.tfstate ;;\n"
                   "  output) cat <<'JSON'\n"
                   "{\"all_vms\": {\"sensitive\": false, \"type\": \"object\", \"value\": {\n"
                   "  \"e2e-vm-master-0\": {\"ip\": \"127.0.0.4\", \"role\": \"master\"},\n"
                   "  \"e2e-vm-worker-0\": {\"ip\": \"127.0.0.5\", \"role\": \"worker\"}}}}\n"
                   "JSON\n"
                   "  ;;\n"
                   "esac\n",
                   fs::perms::owner_all);
    }

    json config() const {
        json c = existing_machines_config(*machines_, all_module_ids());
        c["settings"]["ssh"]["public_key"]["path"] = machines_->key().public_key.string();
        c["infrastructure"] = {
            {"type", "full_install"},
            {"vm_config",
             {{"master_count", 1}, {"worker_count", 1}, {"master_flavor", "m1.large"}, {"worker_flavor", "m1.large"},
              {"vm_name_prefix", "e2e-vm"}}},
            {"provider_credentials",
             {{"provider", "openstack"},
              {"auth_url", "https://identity.e2e.test/v3"},
              {"username", "operator"},
              {"domain_name", "Default"},
              {"tenant_name", "e2e"},
              {"network_name", "private"},
              {"network_uuid", "0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b"},
              {"image_uuid", "11111111-2222-4333-8444-555555555555"}}}};
        return c;
    }

    static LoopbackMachines* machines_;
    static std::string* skip_reason_;
    InstallHome home_;
};

LoopbackMachines* WholeInstallWithVms::machines_ = nullptr;
std::string* WholeInstallWithVms::skip_reason_ = nullptr;

TEST_F(WholeInstallWithVms, TerraformsMachinesAreValidatedProvisionedAndDeployed) {
    const auto modules = all_module_ids();
    std::vector<std::string> argv{QV_INVOKE_BIN};
    for (auto& o : home_.invoke_options()) argv.push_back(o);
    argv.push_back("install");
    argv.push_back(json{{"config", config()}}.dump());
    auto env = home_.env();
    env["VIRTUOZZO_PASSWORD"] = "Cl0ud-e2e-pa55";
    auto run = qv_test::run(argv, env, run_limit);
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::string> steps{"vm", "k8s", "kubeconfig"};
    steps.insert(steps.end(), modules.begin(), modules.end());
    EXPECT_EQ(progress_events(run.err), expected_events(steps, steps)) << run.err;
    EXPECT_EQ(qv_test::read_text(home_.root() / "terraform-calls.log"),
              "init\nplan -out=tfplan\napply -auto-approve tfplan\noutput -json\n");
    // VM validation and node validation each reached both machines on port 22.
    for (const auto& host : machines_->hosts())
        EXPECT_EQ(machines_->count_commands(host, "echo SSH connection successful"), 2u) << host;
    EXPECT_EQ(machines_->count_commands("127.0.0.4", "sudo cat /etc/rancher/rke2/rke2.yaml"), 1u);
    const auto play = home_.play_results();
    ASSERT_EQ(play.size(), 2u) << run.err;
    EXPECT_EQ(play.at("master-1"), "127.0.0.4 masters registry.e2e.test robot-e2e - 64 15\n");
    EXPECT_EQ(play.at("worker-1"), "127.0.0.5 workers registry.e2e.test robot-e2e - 64 15\n");

    ctx::store::FileStore store(home_.state());
    auto loaded = store.load();
    ASSERT_TRUE(loaded && *loaded);
    const ctx::Meta& done = **loaded;
    EXPECT_EQ(done.status, ctx::RunStatus::completed);
    ASSERT_TRUE(done.data.vms.has_value());
    EXPECT_EQ(done.data.vms->size(), 2u);
    ASSERT_TRUE(done.data.kubernetes_cluster.has_value());
    EXPECT_EQ(done.data.kubernetes_cluster->server_url, machines_->api_url());
    EXPECT_EQ(done.data.installed_modules.size(), modules.size());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.cli().state() / "releases")) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), releases_of(modules).size());
    // The variables file with the cloud password is gone; the run log stays.
    EXPECT_FALSE(fs::exists(home_.state() / "terraform" / "terraform.tfvars"));
}

// The installer's own work for a whole install of the built-in catalogue: the wall time of
// installer-invoke minus the time the external programs ran (ansible-playbook as its wrapper
// logs it, helm and kubectl as the stand-ins log themselves). Run explicitly:
//   ui_tests --gtest_also_run_disabled_tests --gtest_filter='WholeInstallBenchmark*'
// (from a release build for figures worth comparing).
class WholeInstallBenchmark : public WholeInstall {};

TEST_F(WholeInstallBenchmark, DISABLED_InstallersOwnWork) {
    const int runs = 3;
    // The stand-ins' interpreter start-up, which their own logs cannot see.
    std::vector<double> startups;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        qv_test::run({"/usr/bin/python3", "-c", "import time"}, {});
        startups.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(startups.begin(), startups.end());
    const double startup = startups[startups.size() / 2];
    std::vector<double> own, adjusted;
    for (int i = 0; i < runs; ++i) {
        InstallHome home;
        std::vector<std::string> argv{QV_INVOKE_BIN};
        for (auto& o : home.invoke_options()) argv.push_back(o);
        argv.push_back("install");
        argv.push_back(json{{"config", existing_machines_config(*machines_, all_module_ids())}}.dump());
        const auto t0 = std::chrono::steady_clock::now();
        auto r = qv_test::run(argv, home.env(), run_limit);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(r.status, 0) << r.err;
        double external = 0;
        for (double d : home.ansible_durations()) external += d;
        const auto stand_ins = home.cli().runs();
        for (const auto& s : stand_ins) external += s["ended"].get<double>() - s["started"].get<double>();
        own.push_back(wall - external);
        adjusted.push_back(wall - external - startup * static_cast<double>(stand_ins.size()));
        std::printf("run %d: wall %.2f s, ansible-playbook %.2f s, %zu helm/kubectl runs, installer's own %.2f s "
                    "(%.2f s without the stand-ins' start-up of %.0f ms each)\n",
                    i + 1, wall, home.ansible_durations().at(0), stand_ins.size(), own.back(), adjusted.back(),
                    startup * 1000);
    }
    std::sort(own.begin(), own.end());
    std::sort(adjusted.begin(), adjusted.end());
    std::printf("median installer's own work: %.2f s (%.2f s without the stand-ins' start-up)\n", own[runs / 2],
                adjusted[runs / 2]);
}

}  // namespace
