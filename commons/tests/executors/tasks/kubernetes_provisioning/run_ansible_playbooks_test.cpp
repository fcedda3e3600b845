// The cluster step with a recording stand-in for ansible-playbook first on PATH, and the
// embedded playbook checked by Debian's ansible-playbook.
#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "context/store/file_store.h"
#include "executors/tasks/kubeconfig/executors/fetch_kubeconfig.h"
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"
#include "installer/utils/ssh/agent_test_support.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "support/processes.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/child_process.h"
#include "util/child_watchdog.h"
#include "support/child_watchdog_seams.h"
#include "util/log.h"

namespace {

using namespace installer_commons;
namespace k8s = executors::tasks::kubernetes_provisioning;
namespace ssh = installer::utils::ssh;
namespace fs = std::filesystem;

// Records argv (one per line), HARBOR_PASSWORD and the inventory, lists the agent's keys, then
// behaves as the mode file says.
constexpr const char* stand_in = R"sh(#!/bin/sh
dir=$(dirname "$0")
: > "$dir/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/argv"; done
printf '%s' "${HARBOR_PASSWORD-unset}" > "$dir/password"
cp "$2" "$dir/hosts.ini"
cp "$(dirname "$2")"/node-key-1.pub "$dir/node-key-1.pub" 2>/dev/null || :
cp "$dir/state/meta.yaml" "$dir/meta-at-start" 2>/dev/null || : > "$dir/meta-at-start"
ssh-add -l
case "$(cat "$dir/mode")" in
  ok) echo done ;;
  fail) exit 2 ;;
  signal) kill -KILL $$ ;;
  hang) sleep 600 & echo $! > "$dir/pid"; wait ;;
esac
)sh";

class ProvisionRke2 : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(bin_.path / "state");
        key_ = agent_test::generate_key(bin_.path, "id_rsa", {"-t", "rsa", "-b", "2048"}, "stand-in pass");
        {
            std::ofstream out(bin_.path / "ansible-playbook");
            out << stand_in;
        }
        fs::permissions(bin_.path / "ansible-playbook", fs::perms::owner_all);
        mode("ok");
        env_.set("PATH", bin_.path.string() + ":" + std::getenv("PATH"))
            .set("TMPDIR", temp_.path.string())
            .set("INSTALLER_HARBOR_HOST", "registry.example.com")
            .set("INSTALLER_HARBOR_USERNAME", "robot$installer")
            .set("INSTALLER_HARBOR_PASSWORD", "pass word");
    }

    void mode(const std::string& m) { std::ofstream(bin_.path / "mode") << m; }

    context::InstallContext context() const {
        context::InstallContext c;
        config::SshConfig settings{"root", {}, {key_.private_key}, util::SecretString("stand-in pass")};
        c.config.settings.ssh = settings;
        ssh::SshClientOptions options;
        options.known_hosts = ssh::KnownHostsStore::open(bin_.path / "state" / "known_hosts");
        c.ssh_manager = std::make_unique<ssh::SshManager>(settings, options);
        c.state_dir = (bin_.path / "state").string();
        c.state.credentials = context::ClusterCredentials{
            {{"10.0.0.1", 22, "ubuntu", context::PrivateKeyPath{key_.private_key}}}, {}};
        return c;
    }

    std::vector<std::string> argv() const {
        std::vector<std::string> lines;
        std::ifstream in(bin_.path / "argv");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path work() const { return bin_.path / "state" / "ansible_work"; }
    std::vector<fs::path> logs() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(work())) out.push_back(e.path());
        return out;
    }

    agent_test::ScratchDir bin_;
    agent_test::ScratchDir temp_;
    qv_test::EnvGuard env_;
    agent_test::GeneratedKey key_;
};

TEST_F(ProvisionRke2, RunsThePlaybookThroughTheAgentAndCleansUp) {
    k8s::RunAnsiblePlaybooksExecutor step("provision-cluster", "- hosts: all\n");
    auto c = context();
    c.state.rke2_cloud_init_enabled = true;
    auto result = step.execute(c);
    ASSERT_TRUE(result.has_value()) << result.error().chain();

    const auto args = argv();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-i");
    const fs::path run_dir = fs::path(args[1]).parent_path();
    EXPECT_EQ(run_dir.parent_path(), work());
    EXPECT_TRUE(std::regex_match(run_dir.filename().string(), std::regex("ansible-work-provision-cluster[A-Za-z0-9]{6}")));
    EXPECT_EQ(fs::path(args[1]).filename(), "hosts.ini");
    EXPECT_EQ(args[2], (run_dir / "provision-cluster").string());
    EXPECT_EQ(args[3], "--extra-vars");
    EXPECT_EQ(args[4], R"({"harbor_url":"registry.example.com","harbor_username":"robot$installer","install_rke2":false})");
    EXPECT_EQ(args[5], "-v");
    EXPECT_EQ(qv_test::read_text(bin_.path / "password"), "pass word");

    // The run directory is gone, the log stays with what the playbook printed: the agent
    // offered the key under the installer's comment.
    EXPECT_FALSE(fs::exists(run_dir));
    const auto kept = logs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename(), "provision-cluster-" + run_dir.filename().string() + ".log");
    const auto log_text = qv_test::read_text(kept[0]);
    EXPECT_NE(log_text.find("kelt-installer"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("done"), std::string::npos) << log_text;
    EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(work()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(temp_.path));  // the agent's folder is gone

    // The inventory: the agent, the installer's own host-key record, strictly, and the token
    // kept in the run state.
    ASSERT_TRUE(c.state.rke2_token.has_value());
    const std::string token(c.state.rke2_token->expose());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    const auto inventory = qv_test::read_text(bin_.path / "hosts.ini");
    EXPECT_TRUE(std::regex_search(
        inventory, std::regex("ansible_ssh_common_args='-o IdentityAgent=\"" + temp_.path.string() +
                              "/kelt-ssh-agent-[A-Za-z0-9]{6}/agent.sock\" -o UserKnownHostsFile=\"" +
                              (bin_.path / "state" / "known_hosts").string() +
                              "\" -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes'\n")))
        << inventory;
    EXPECT_NE(inventory.find("rke2_token=\"" + token + "\"\n"), std::string::npos);
    EXPECT_EQ(inventory.find(key_.base64()), std::string::npos);
    // The node is offered its own key only, named by its public key in the run directory (the
    // host line's values quoted as Python strings, their own double quotes escaped).
    const std::string host_line_start =
        "master-1 ansible_host='\"10.0.0.1\"' ansible_port=22 ansible_user='\"ubuntu\"' "
        "ansible_ssh_common_args='\"-o IdentityAgent=";
    const auto host_line = inventory.find(host_line_start);
    ASSERT_NE(host_line, std::string::npos) << inventory;
    const std::string line = inventory.substr(host_line, inventory.find('\n', host_line) - host_line);
    EXPECT_TRUE(line.ends_with(" -o IdentitiesOnly=yes -o IdentityFile=\\\"" + (run_dir / "node-key-1.pub").string() +
                               "\\\"\"'"))
        << line;
    EXPECT_EQ(qv_test::read_text(bin_.path / "node-key-1.pub"), key_.type() + " " + key_.base64() + "\n");

    // A second run: another run directory and log, the first log kept, the same token.
    mode("ok");
    auto again = step.execute(c);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_EQ(logs().size(), 2u);
    EXPECT_EQ(c.state.rke2_token->expose(), token);
    EXPECT_NE(qv_test::read_text(bin_.path / "hosts.ini").find("rke2_token=\"" + token + "\"\n"), std::string::npos);
}

TEST_F(ProvisionRke2, TheJoinTokenIsMadeOnceKeptOwnerOnlyByTheStoreAndNeverLogged) {
    qv_test::LogCapture log;
    log::set_filter("trace");
    struct RestoreFilter {
        ~RestoreFilter() { log::set_filter("info"); }
    } restore;
    const fs::path state = bin_.path / "state";
    context::store::FileStore store(state);
    k8s::RunAnsiblePlaybooksExecutor step("provision-cluster", "- hosts: all\n");

    // The run loop saves before the first step and after each completed one, and lets the
    // step save in between.
    int saves = 0;
    const auto save_through_store = [&](const context::InstallContext& c) {
        ++saves;
        return store.save_config(c);
    };
    auto first = context();
    first.save_run_state = save_through_store;
    ASSERT_TRUE(store.save_config(first).has_value());
    EXPECT_EQ(qv_test::read_text(state / "meta.yaml").find("rke2_token"), std::string::npos);
    auto ran = step.execute(first);
    ASSERT_TRUE(ran.has_value()) << ran.error().chain();
    EXPECT_EQ(saves, 1);
    ASSERT_TRUE(store.save_config(first).has_value());
    ASSERT_TRUE(first.state.rke2_token.has_value());
    const std::string token(first.state.rke2_token->expose());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_NE(qv_test::read_text(state / "meta.yaml").find(token), std::string::npos);
    EXPECT_EQ(fs::status(state / "meta.yaml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The token was in the store before the playbook started, so an installer that ends during
    // the playbook (the window closed) still knows it at the next run.
    EXPECT_NE(qv_test::read_text(bin_.path / "meta-at-start").find(token), std::string::npos);

    // The next run of the installer starts from what the store kept and joins with the same
    // token.
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
    ASSERT_TRUE(loaded->has_value());
    auto second = context();
    second.save_run_state = save_through_store;
    second.state = (*loaded)->data;
    ASSERT_TRUE(second.state.rke2_token.has_value());
    EXPECT_EQ(second.state.rke2_token->expose(), token);
    auto again = step.execute(second);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_EQ(second.state.rke2_token->expose(), token);
    EXPECT_EQ(saves, 1);  // a kept token is not saved again
    EXPECT_NE(qv_test::read_text(bin_.path / "hosts.ini").find("rke2_token=\"" + token + "\"\n"), std::string::npos);

    // A new token that cannot be saved is never handed to the nodes.
    fs::remove(bin_.path / "argv");
    auto unsaved = context();
    unsaved.save_run_state = [](const context::InstallContext&) -> util::Status {
        return util::fail("Failed to write meta file '/state/meta.yaml'");
    };
    auto refused = step.execute(unsaved);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(),
              "Failed to save the cluster-join token: Failed to write meta file '/state/meta.yaml'");
    EXPECT_FALSE(fs::exists(bin_.path / "argv"));

    // Another installation (no run state) gets a token of its own.
    auto other = context();
    ASSERT_TRUE(step.execute(other).has_value());
    EXPECT_NE(other.state.rke2_token->expose(), token);

    ASSERT_FALSE(log.records().empty());
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.find(token), std::string::npos) << record;
        EXPECT_EQ(record.find(other.state.rke2_token->expose()), std::string::npos) << record;
    }
}

TEST_F(ProvisionRke2, AnonymousRegistryExitCodesAndRefusals) {
    env_.set("INSTALLER_HARBOR_USERNAME", "").set("INSTALLER_HARBOR_PASSWORD", "");
    k8s::RunAnsiblePlaybooksExecutor step("provision-cluster", "- hosts: all\n");
    const struct {
        std::string mode;
        std::string code;
    } endings[] = {{"fail", "Some(2)"}, {"signal", "None"}};
    for (const auto& row : endings) {
        SCOPED_TRACE(row.mode);
        mode(row.mode);
        auto c = context();
        auto result = step.execute(c);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(std::regex_match(
            result.error().chain(),
            std::regex("Ansible playbook execution failed with exit code: " + std::regex_replace(row.code, std::regex("[()]"), "\\$&") +
                       "\\. Check the logs at " + work().string() +
                       "/provision-cluster-ansible-work-provision-cluster[A-Za-z0-9]{6}\\.log for details\\.")))
            << result.error().chain();
        EXPECT_EQ(argv()[4], R"({"harbor_url":"registry.example.com"})");
        EXPECT_EQ(qv_test::read_text(bin_.path / "password"), "unset");
        EXPECT_TRUE(fs::is_empty(temp_.path));
    }

    // Refused values and a wrong passphrase: nothing is written, the stand-in never runs.
    fs::remove(bin_.path / "argv");
    auto bad_host = context();
    bad_host.state.credentials->control_plane_nodes[0].hostname = "10.0.0.1 ansible_become_pass=x";
    auto refused = step.execute(bad_host);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(),
              "Cannot write the Ansible inventory: the hostname of control-plane node 1 (master-1) contains a blank");
    env_.set("INSTALLER_HARBOR_USERNAME", "{{ lookup('pipe', 'id') }}");
    auto bad_user = context();
    auto jinja = step.execute(bad_user);
    ASSERT_FALSE(jinja.has_value());
    EXPECT_EQ(jinja.error().chain(),
              "Cannot pass the registry settings to Ansible: the registry user name contains the template marker '{{'");
    env_.set("INSTALLER_HARBOR_USERNAME", "");
    auto wrong = context();
    wrong.config.settings.ssh->private_key_password = util::SecretString("wrong");
    wrong.ssh_manager = std::make_unique<ssh::SshManager>(wrong.config.settings.ssh);
    auto locked = step.execute(wrong);
    ASSERT_FALSE(locked.has_value());
    EXPECT_TRUE(locked.error().chain().starts_with("Failed to start ssh-agent for Ansible: could not decrypt"))
        << locked.error().chain();
    EXPECT_FALSE(fs::exists(bin_.path / "argv"));
    for (const auto& e : fs::directory_iterator(work()))
        EXPECT_FALSE(e.path().filename().string().starts_with("ansible-work-")) << e.path();
}

TEST_F(ProvisionRke2, TheLimitEndsThePlaybookProcessGroupAndStopsTheAgent) {
    mode("hang");
    k8s::RunAnsiblePlaybooksExecutor step("provision-cluster", "- hosts: all\n", {std::chrono::seconds(3)});
    auto c = context();
    auto result = step.execute(c);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(),
              "Ansible playbook execution timed out after 30 minutes. This might indicate network issues or stuck tasks.");
    const auto pid = std::stol(qv_test::read_text(bin_.path / "pid"));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < give_up) {
        const auto stat = qv_test::read_text("/proc/" + std::to_string(pid) + "/stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(fs::is_empty(temp_.path));
    EXPECT_EQ(logs().size(), 1u);  // the log only; the run directory is gone
}

TEST(EmbeddedPlaybook, PassesAnsibleSyntaxCheckAndCarriesItsPinnedVersions) {
    const auto text = k8s::provision_cluster_playbook_text();
    EXPECT_NE(text.find("mergerfs_version: \"2.40.2\""), std::string_view::npos);
    EXPECT_NE(text.find("longhorn_cli_version: \"v1.9.0\""), std::string_view::npos);
    // Nothing fetched is piped into a shell.
    EXPECT_FALSE(std::regex_search(std::string(text), std::regex("\\|\\s*(sudo\\s+)?(ba)?sh\\b")));

    qv_test::TempDir dir;
    {
        std::ofstream(dir.path / "provision-cluster") << text;
        std::ofstream(dir.path / "hosts.ini") << "[all:vars]\nrke2_token=x\n\n[masters]\nmaster-1 ansible_host=10.0.0.1\n"
                                                 "\n[workers]\nworker-1 ansible_host=10.0.0.2\n";
        std::ofstream(dir.path / "ansible.cfg") << "";
    }
    util::ChildCommand check;
    check.program = "/usr/bin/ansible-playbook";
    check.args = {"-i", (dir.path / "hosts.ini").string(), (dir.path / "provision-cluster").string(), "--syntax-check"};
    check.env = {{"ANSIBLE_CONFIG", (dir.path / "ansible.cfg").string()},
                 {"ANSIBLE_LOCAL_TEMP", (dir.path / "tmp").string()},
                 {"HOME", dir.path.string()}};
    check.time_limit = std::chrono::minutes(5);
    auto run = util::run_child(check);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0) << run->stdout_bytes << run->stderr_bytes;
}

// The other nodes join the first master at https://HOST:9345: Debian's ansible-playbook evaluates
// the playbook's own expression for HOST with each kind of first-master address.
TEST(EmbeddedPlaybook, TheJoinAddressOfAnIpv6FirstMasterIsInBrackets) {
    const std::string text(k8s::provision_cluster_playbook_text());
    const std::string key = "\n    master_url_host: ";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);

    const struct {
        std::string master_ip, url_host;
    } rows[] = {{"10.0.0.1", "10.0.0.1"}, {"node-1.example", "node-1.example"}, {"fd00::10", "[fd00::10]"},
                {"fe80::1%2", "[fe80::1%252]"}};
    qv_test::TempDir dir;
    {
        std::ofstream inventory(dir.path / "hosts.ini");
        inventory << "[all]\n";
        for (std::size_t i = 0; i < std::size(rows); ++i)
            inventory << "h" << i << " ansible_connection=local master_ip='\"" << rows[i].master_ip << "\"'\n";
        std::ofstream(dir.path / "play.yml") << "- hosts: all\n  gather_facts: false\n  vars:\n" << line
                                             << "\n  tasks:\n    - ansible.builtin.debug: {var: master_url_host}\n";
        std::ofstream(dir.path / "ansible.cfg") << "";
    }
    util::ChildCommand play;
    play.program = "/usr/bin/ansible-playbook";
    play.args = {"-i", (dir.path / "hosts.ini").string(), (dir.path / "play.yml").string()};
    play.env = {{"ANSIBLE_CONFIG", (dir.path / "ansible.cfg").string()},
                {"ANSIBLE_LOCAL_TEMP", (dir.path / "tmp").string()},
                {"ANSIBLE_NOCOLOR", "1"},
                {"HOME", dir.path.string()},
                {"LC_ALL", "C.UTF-8"}};
    play.time_limit = std::chrono::minutes(5);
    auto run = util::run_child(play);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exit_code, 0) << run->stdout_bytes << run->stderr_bytes;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_NE(run->stdout_bytes.find("ok: [h" + std::to_string(i) + "] => {\n    \"master_url_host\": \"" +
                                         rows[i].url_host + "\"\n}"),
                  std::string::npos)
            << rows[i].master_ip << "\n" << run->stdout_bytes;
}

// Debian's ansible-playbook through the generated inventory and the installer's agent, against a
// real sshd. The host key comes only from the record the installer's own SSH client made while
// validating the node.
// Debian's ansible-playbook first on PATH, whatever else the machine has; an empty ansible.cfg
// and Ansible's temporary files in `scratch`; an anonymous registry.
void use_debians_ansible(qv_test::EnvGuard& env, const fs::path& scratch) {
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/ansible-playbook", bin / "ansible-playbook");
    std::ofstream(scratch / "ansible.cfg") << "";
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"))
        .set("TMPDIR", scratch.string())
        .set("ANSIBLE_CONFIG", (scratch / "ansible.cfg").string())
        .set("ANSIBLE_LOCAL_TEMP", (scratch / "ansible-tmp").string())
        .set("ANSIBLE_NOCOLOR", "1")
        .set("INSTALLER_HARBOR_HOST", "registry.example.com")
        .set("INSTALLER_HARBOR_USERNAME", "")
        .set("INSTALLER_HARBOR_PASSWORD", "");
}

TEST(ProvisionRke2RealAnsible, ASmokePlayRunsWithTheRecordedHostKeyAndIsRefusedOnceTheKeyChanged) {
    qv_test::SshdFixture sshd;
    const auto key = sshd.make_key("node_key", qv_test::KeyKind::ed25519);
    sshd.authorize(key);
    sshd.start();

    qv_test::TempDir scratch;
    const fs::path state = scratch.path / "state";
    fs::create_directories(state);
    qv_test::EnvGuard env;
    use_debians_ansible(env, scratch.path);

    context::InstallContext c;
    config::SshConfig settings{sshd.user(), {}, {key.private_key}, std::nullopt};
    c.config.settings.ssh = settings;
    ssh::SshClientOptions options;
    options.known_hosts = ssh::KnownHostsStore::open(ssh::KnownHostsStore::file_in_state_dir(state));
    c.ssh_manager = std::make_unique<ssh::SshManager>(settings, options);
    c.state_dir = state.string();
    c.state.credentials = context::ClusterCredentials{
        {{"127.0.0.1", sshd.port(), sshd.user(), context::PrivateKeyPath{key.private_key}}}, {}};

    // The node check records the host key, as in an installation.
    ASSERT_TRUE(k8s::validate_nodes(c).has_value());
    const fs::path record = ssh::KnownHostsStore::file_in_state_dir(state);
    const std::string recorded = qv_test::read_text(record);
    ASSERT_NE(recorded.find("[127.0.0.1]:" + std::to_string(sshd.port()) + " "), std::string::npos) << recorded;

    constexpr const char* smoke_play =
        "- hosts: all\n"
        "  gather_facts: false\n"
        "  tasks:\n"
        "    - name: Say where the play runs\n"
        "      ansible.builtin.raw: echo \"smoke on {{ inventory_hostname }} as $(id -un)\"\n";
    k8s::RunAnsiblePlaybooksExecutor step("smoke", smoke_play, {std::chrono::minutes(10)});
    const fs::path work = state / "ansible_work";
    auto log_of_the_run = [&](std::size_t logs_before) {
        std::vector<fs::path> logs;
        for (const auto& e : fs::directory_iterator(work))
            if (e.path().extension() == ".log") logs.push_back(e.path());
        EXPECT_EQ(logs.size(), logs_before + 1);
        std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
        return logs.empty() ? std::string() : qv_test::read_text(logs.back());
    };

    // Each run gets a home of its own, so no SSH connection of the first run can be shared by
    // the second.
    env.set("HOME", (scratch.path / "home-1").string());
    auto passed = step.execute(c);
    const std::string passed_log = log_of_the_run(0);
    ASSERT_TRUE(passed.has_value()) << passed.error().chain() << "\n" << passed_log;
    EXPECT_NE(passed_log.find("smoke on master-1 as " + sshd.user()), std::string::npos) << passed_log;
    EXPECT_NE(sshd.log().find("Accepted publickey for " + sshd.user()), std::string::npos);

    // The machine now shows another host key on the same address and port.
    sshd.new_host_key();
    sshd.restart();
    env.set("HOME", (scratch.path / "home-2").string());
    auto refused = step.execute(c);
    const std::string refused_log = log_of_the_run(1);
    ASSERT_FALSE(refused.has_value()) << refused_log;
    EXPECT_TRUE(std::regex_match(refused.error().chain(),
                                 std::regex("Ansible playbook execution failed with exit code: Some\\(4\\)\\. Check the "
                                            "logs at " + work.string() + "/smoke-ansible-work-smoke[A-Za-z0-9]{6}\\.log "
                                            "for details\\.")))
        << refused.error().chain();
    EXPECT_NE(refused_log.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << refused_log;
    EXPECT_NE(refused_log.find("Host key verification failed"), std::string::npos) << refused_log;
    EXPECT_EQ(refused_log.find("smoke on master-1"), std::string::npos) << refused_log;
    // The record is the installer's alone: Ansible's SSH neither replaced nor added a key.
    EXPECT_EQ(qv_test::read_text(record), recorded);
}

// The context of an installation whose SSH settings are `user` and `key`, its state in `state`.
context::InstallContext installation_context(const std::string& user, const fs::path& key, const fs::path& state,
                                             context::ClusterCredentials nodes) {
    context::InstallContext c;
    config::SshConfig settings{user, {}, {key}, std::nullopt};
    c.config.settings.ssh = settings;
    ssh::SshClientOptions options;
    options.known_hosts = ssh::KnownHostsStore::open(ssh::KnownHostsStore::file_in_state_dir(state));
    c.ssh_manager = std::make_unique<ssh::SshManager>(settings, options);
    c.state_dir = state.string();
    c.state.credentials = std::move(nodes);
    return c;
}

// Debian's ansible-playbook with a smoke play over the installer's agent, in a scratch home with
// the installer's environment; the nodes are loopback addresses of one real sshd.
class RealAnsibleSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(state_);
        use_debians_ansible(env_, scratch_.path);
        env_.set("HOME", (scratch_.path / "home").string());
    }

    // The context of an installation whose SSH settings name `settings_key`.
    context::InstallContext context_for(const qv_test::KeyPair& settings_key, context::ClusterCredentials nodes) const {
        return installation_context(sshd_.user(), settings_key.private_key, state_, std::move(nodes));
    }

    // The context of one machine, the fixture's server (started here), that takes the key of
    // the settings.
    context::InstallContext one_machine() {
        const auto key = sshd_.make_key("node_key", qv_test::KeyKind::ed25519);
        sshd_.authorize(key);
        sshd_.start();
        auto c = context_for(key, {{{"127.0.0.1", sshd_.port(), sshd_.user(), context::PrivateKeyPath{key.private_key}}}, {}});
        EXPECT_TRUE(k8s::validate_nodes(c).has_value());
        return c;
    }

    // Runs the smoke play; the text of the run's log.
    std::string run_smoke(context::InstallContext& c, util::Status& result) const {
        constexpr const char* smoke_play =
            "- hosts: all\n"
            "  gather_facts: false\n"
            "  tasks:\n"
            "    - name: Say where the play runs\n"
            "      ansible.builtin.raw: echo \"smoke on {{ inventory_hostname }} as $(id -un)\"\n";
        k8s::RunAnsiblePlaybooksExecutor step("smoke", smoke_play, {std::chrono::minutes(10)});
        result = step.execute(c);
        for (const auto& e : fs::directory_iterator(state_ / "ansible_work"))
            if (e.path().extension() == ".log") return qv_test::read_text(e.path());
        return {};
    }

    qv_test::SshdFixture sshd_;
    qv_test::TempDir scratch_;
    fs::path state_ = scratch_.path / "state";
    qv_test::EnvGuard env_;
};

// Seven machines, each taking only its own key (sshd's Match on the address it was reached at),
// behind one agent that holds all of them and the settings' key: past sshd's MaxAuthTries a
// machine would refuse a client that offers every key in turn.
TEST_F(RealAnsibleSmoke, EachOfSevenNodesIsOfferedItsOwnKeyOnly) {
    const auto settings_key = sshd_.make_key("settings_key", qv_test::KeyKind::ed25519);
    context::ClusterCredentials nodes;
    std::vector<std::string> extra_hosts;
    for (int i = 1; i <= 7; ++i) {
        const std::string address = "127.0.0." + std::to_string(i);
        const auto key = sshd_.make_key("node_key_" + std::to_string(i), qv_test::KeyKind::ed25519);
        const fs::path keys_file = sshd_.dir() / ("authorized_keys_" + std::to_string(i));
        std::ofstream(keys_file) << key.public_line << "\n";
        sshd_.add_config("Match LocalAddress " + address + "\n    AuthorizedKeysFile " + keys_file.string() + "\n");
        if (i > 1) extra_hosts.push_back(address);
        auto& list = i <= 3 ? nodes.control_plane_nodes : nodes.worker_nodes;
        list.push_back({address, 0, sshd_.user(), context::PrivateKeyPath{key.private_key}});
    }
    sshd_.start({"127.0.0.1", extra_hosts, 0});
    for (auto* list : {&nodes.control_plane_nodes, &nodes.worker_nodes})
        for (auto& node : *list) node.ssh_port = sshd_.port();

    auto c = context_for(settings_key, nodes);
    // Node validation logs in with each node's key and records the host keys.
    ASSERT_TRUE(k8s::validate_nodes(c, {std::chrono::seconds(120)}).has_value()) << sshd_.log();

    util::Status result;
    const std::string log = run_smoke(c, result);
    ASSERT_TRUE(result.has_value()) << result.error().chain() << "\n" << log;
    for (const std::string host : {"master-1", "master-2", "master-3", "worker-1", "worker-2", "worker-3", "worker-4"})
        EXPECT_NE(log.find("smoke on " + host + " as " + sshd_.user()), std::string::npos) << host << "\n" << log;
    EXPECT_EQ(log.find("Too many authentication failures"), std::string::npos) << log;
    // No node was offered a key that is not its own.
    const auto sshd_log = sshd_.log();
    EXPECT_EQ(sshd_log.find("Failed publickey"), std::string::npos) << sshd_log;
    EXPECT_EQ(sshd_log.find("maximum authentication attempts exceeded"), std::string::npos) << sshd_log;
}

// An operator locale that this machine does not have must not stop the playbook.
TEST_F(RealAnsibleSmoke, RunsUnderALocaleThatIsNotInstalled) {
    const auto key = sshd_.make_key("node_key", qv_test::KeyKind::ed25519);
    sshd_.authorize(key);
    sshd_.start();
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY"})
        env_.unset(name);
    env_.set("LANG", "de_DE.UTF-8");
    ASSERT_EQ(::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0)), static_cast<locale_t>(0))
        << "this machine has de_DE.UTF-8 installed; the case needs a locale that is missing";

    auto c = context_for(key, {{{"127.0.0.1", sshd_.port(), sshd_.user(), context::PrivateKeyPath{key.private_key}}}, {}});
    ASSERT_TRUE(k8s::validate_nodes(c).has_value());
    util::Status result;
    const std::string log = run_smoke(c, result);
    ASSERT_TRUE(result.has_value()) << result.error().chain() << "\n" << log;
    EXPECT_NE(log.find("smoke on master-1 as " + sshd_.user()), std::string::npos) << log;
    EXPECT_EQ(log.find("could not initialize the preferred locale"), std::string::npos) << log;
}

// An IPv6 machine as the wizard takes it and config.yaml holds it, "[::1]", from the configuration
// to the machine: the node check, node validation over the installer's SSH client (which records
// the host key), Debian's ansible-playbook (whose ssh finds that record) and the kubeconfig fetch,
// whose server names the machine in brackets.
TEST_F(RealAnsibleSmoke, AnIpv6MachineInBracketsWorksFromTheConfigurationToTheMachine) {
    if (!qv_test::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1: the IPv6 path did not run";
    const fs::path rke2 = sshd_.dir() / "rke2.yaml";
    std::ofstream(rke2) << "apiVersion: v1\nkind: Config\ncurrent-context: default\nclusters:\n- name: default\n"
                           "  cluster: {server: 'https://127.0.0.1:6443'}\ncontexts:\n- name: default\n"
                           "  context: {cluster: default, user: default}\nusers:\n- name: default\n  user: {token: t}\n";
    const auto key = sshd_.make_key("node_key", qv_test::KeyKind::ed25519);
    // The node runs what it is sent; its kubeconfig read prints RKE2's file.
    sshd_.authorize(key, qv_test::SshdFixture::forced_command(
                             "if [ \"$SSH_ORIGINAL_COMMAND\" = 'sudo cat /etc/rancher/rke2/rke2.yaml' ]; then cat '" +
                             rke2.string() + "'; else eval \"$SSH_ORIGINAL_COMMAND\"; fi"));
    sshd_.start({"::1", {}, 0});

    auto c = context_for(key, {});
    c.state.credentials.reset();
    config::Infrastructure::K8sInstallation installation;
    installation.kuberenetes_cluster.control_plane_nodes = {{"[::1]", sshd_.port(), sshd_.user(), std::nullopt}};
    c.config.infrastructure = config::Infrastructure{installation};
    ASSERT_TRUE(k8s::gather_cluster_credentials(c).has_value());
    ASSERT_EQ(c.state.credentials->control_plane_nodes.at(0).hostname, "[::1]");

    ASSERT_TRUE(k8s::validate_nodes(c).has_value()) << sshd_.log();
    const fs::path record = ssh::KnownHostsStore::file_in_state_dir(state_);
    const std::string recorded = qv_test::read_text(record);
    EXPECT_TRUE(recorded.starts_with("[::1]:" + std::to_string(sshd_.port()) + " ")) << recorded;

    util::Status result;
    const std::string log = run_smoke(c, result);
    ASSERT_TRUE(result.has_value()) << result.error().chain() << "\n" << log;
    EXPECT_NE(log.find("smoke on master-1 as " + sshd_.user()), std::string::npos) << log;
    // Ansible's ssh checked the installer's record and added nothing to it.
    EXPECT_EQ(qv_test::read_text(record), recorded);

    auto fetched = executors::tasks::kubeconfig::executors::fetch_kubeconfig(
        c, c.state.credentials->control_plane_nodes.at(0), false, std::nullopt);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().to_error().chain();
    EXPECT_EQ(fetched->server_url, "https://[::1]:6443");
}

// The programs of a run still running (ssh, and ansible-playbook with its workers, whose
// process name the kernel cuts to 15 bytes) whose command line or environment names `mark` (a
// folder of the run), each as "pid: command line". A connection master renames itself
// "ssh: <control socket> [mux]" and keeps the environment it was started with.
std::vector<std::string> run_processes_naming(const std::string& mark) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string comm = qv_test::read_text(entry.path() / "comm");
        if (comm != "ssh\n" && comm != "ansible-playboo\n") continue;
        if (qv_test::process_gone(static_cast<pid_t>(std::stol(pid)))) continue;
        std::string command = qv_test::read_text(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        const std::string environment = qv_test::read_text(entry.path() / "environ");
        if (command.find(mark) != std::string::npos || environment.find(mark) != std::string::npos)
            found.push_back(pid + ": " + command);
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The agent's and the control sockets' folders left in `temp_root`.
std::vector<std::string> ssh_folders_in(const fs::path& temp_root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp_root))
        if (entry.path().filename().string().starts_with("kelt-ssh-")) found.push_back(entry.path().string());
    return found;
}

// No program of the run is left once it is over (those found are ended), nor its agent's or
// control sockets' folder in `temp_root`.
void expect_nothing_of_the_run_left(const fs::path& temp_root) {
    std::vector<std::string> left;
    EXPECT_TRUE(qv_test::wait_until([&] { return (left = run_processes_naming(temp_root.string())).empty(); },
                                    std::chrono::seconds(5)))
        << joined(left);
    EXPECT_EQ(joined(ssh_folders_in(temp_root)), "");
    for (const auto& line : left) ::kill(static_cast<pid_t>(std::stol(line)), SIGTERM);
}

std::size_t logins_in(const std::string& sshd_log) {
    std::size_t count = 0;
    for (auto at = sshd_log.find("Accepted publickey"); at != std::string::npos;
         at = sshd_log.find("Accepted publickey", at + 1))
        ++count;
    return count;
}

// Three tasks on every node; the last one as given.
std::string play_ending_with(const std::string& last_task) {
    return "- hosts: all\n"
           "  gather_facts: false\n"
           "  tasks:\n"
           "    - ansible.builtin.raw: echo first\n"
           "    - ansible.builtin.raw: echo second\n"
           "    - ansible.builtin.raw: " + last_task + "\n";
}

std::string hang_after_touching(const fs::path& file) { return "touch '" + file.string() + "'; sleep 600"; }

// Ansible's SSH logs in to the node once and runs every task of the play over that connection;
// its master process does not outlive the run, however the playbook ends.
TEST_F(RealAnsibleSmoke, NoSshConnectionOfTheRunOutlivesThePlaybookOrItsTimeLimit) {
    auto c = one_machine();

    const fs::path hanging = scratch_.path / "hanging";
    const struct {
        const char* ending;
        std::string last_task;
        std::chrono::milliseconds limit;
        bool succeeds;
    } endings[] = {
        {"the playbook ends", "echo third", std::chrono::minutes(10), true},
        // Room for Ansible's start and the first two tasks on a loaded machine.
        {"the time limit", hang_after_touching(hanging), std::chrono::seconds(40), false},
    };
    for (const auto& row : endings) {
        SCOPED_TRACE(row.ending);
        const std::size_t logins_before = logins_in(sshd_.log());
        const std::string play = play_ending_with(row.last_task);  // the step keeps a view of it
        k8s::RunAnsiblePlaybooksExecutor step("smoke", play, {row.limit});
        const auto result = step.execute(c);
        ASSERT_EQ(result.has_value(), row.succeeds) << (result ? std::string() : result.error().chain());
        if (!row.succeeds) {
            EXPECT_EQ(result.error().chain(),
                      "Ansible playbook execution timed out after 30 minutes. This might indicate network issues or "
                      "stuck tasks.");
            ASSERT_TRUE(fs::exists(hanging)) << "the limit passed before the play reached its last task";
        }
        expect_nothing_of_the_run_left(scratch_.path);
        // One login for the three tasks: the connection was shared for the whole run.
        EXPECT_EQ(logins_in(sshd_.log()) - logins_before, 1u) << sshd_.log();
    }
}

// A playbook that outlives its installer and watchdog, after another installer's start-up sweep
// has asked its masters to exit and removed their folder: its next connection makes no new
// folder (nor a master in one). The sweep is played by a task on this machine.
TEST_F(RealAnsibleSmoke, AControlFolderSweptDuringTheRunIsNotMadeAgain) {
    auto c = one_machine();
    const std::string folders = scratch_.path.string() + "/kelt-ssh-mux-*";
    const fs::path seen = scratch_.path / "seen";
    const std::string play =
        "- hosts: all\n"
        "  gather_facts: false\n"
        "  tasks:\n"
        "    - ansible.builtin.raw: echo first\n"
        "    - name: Sweep the control folder\n"
        "      ansible.builtin.raw: 'for s in " + folders + "/*; do ssh -F none -O exit -S \"$s\" x; done; rm -rf " +
        folders + "'\n"
        "      delegate_to: localhost\n"
        "      connection: local\n"
        "    - ansible.builtin.raw: 'ls -d " + folders + " > " + seen.string() + " 2>&1'\n";
    k8s::RunAnsiblePlaybooksExecutor step("swept", play, {std::chrono::minutes(10)});
    (void)step.execute(c);  // the node is unreachable once the folder is gone
    EXPECT_FALSE(fs::exists(seen)) << qv_test::read_text(seen);
    expect_nothing_of_the_run_left(scratch_.path);
}

constexpr const char* installer_side_variable = "QV_SSH_MASTERS_TEST_DIR";

// The installer's side of the test below, in a process of its own: the step with a play whose
// last task hangs on the node, until the test kills this process. It says which watchdog it
// started, and when its log says that the watchdog has ended and another one is starting.
TEST(SshMastersInstallerSide, DISABLED_RunsAPlayThatHangsOnTheNode) {
    const char* base = std::getenv(installer_side_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by RealAnsibleSmoke.NoSshConnectionOfTheRunOutlivesAKilledInstaller";
    const fs::path dir(base);
    std::string user, key;
    std::uint16_t port = 0;
    std::ifstream(dir / "node") >> user >> key >> port;
    auto c = installation_context(user, key, dir / "state",
                                  {{{"127.0.0.1", port, user, context::PrivateKeyPath{key}}}, {}});
    const pid_t first = util::child_watchdog::watchdog_pid();
    std::ofstream(dir / "watchdog.tmp") << first;
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
    qv_test::LogCapture logs;
    std::thread([&logs, dir, first] {
        while (logs.matching("has ended; starting a new one").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Once a new one holds the whole account.
        while (util::child_watchdog::watchdog_up_to_date_for_tests() == first ||
               util::child_watchdog::watchdog_up_to_date_for_tests() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ofstream(dir / "replacing") << "";
    }).detach();
    const std::string play = play_ending_with(hang_after_touching(dir / "hanging"));
    k8s::RunAnsiblePlaybooksExecutor step("smoke", play, {std::chrono::minutes(10)});
    (void)step.execute(c);  // not reached: the test kills this process first
    std::_Exit(1);
}

// However the installer ends mid-playbook, and even when its watchdog was killed before it:
// nothing of the run is left (ansible-playbook, its ssh clients and connection masters, the
// agent's and the control sockets' folders).
TEST_F(RealAnsibleSmoke, NoSshConnectionOfTheRunOutlivesAKilledInstaller) {
    const auto key = sshd_.make_key("node_key", qv_test::KeyKind::ed25519);
    sshd_.authorize(key);
    sshd_.start();
    auto c = context_for(key, {{{"127.0.0.1", sshd_.port(), sshd_.user(), context::PrivateKeyPath{key.private_key}}}, {}});
    ASSERT_TRUE(k8s::validate_nodes(c).has_value());
    std::ofstream(scratch_.path / "node") << sshd_.user() << "\n" << key.private_key.string() << "\n" << sshd_.port() << "\n";

    const struct {
        const char* ending;
        bool watchdog_killed_first;
    } endings[] = {{"the installer is killed", false}, {"the watchdog is killed, then the installer", true}};
    for (const auto& row : endings) {
        SCOPED_TRACE(row.ending);
        for (const char* file : {"hanging", "watchdog.pid", "replacing"}) fs::remove(scratch_.path / file);
        const pid_t installer = qv_test::start_test_helper("SshMastersInstallerSide.DISABLED_RunsAPlayThatHangsOnTheNode",
                                                           installer_side_variable, scratch_.path.string());
        ASSERT_GT(installer, 0);
        const bool hanging =
            qv_test::wait_until([&] { return fs::exists(scratch_.path / "hanging"); }, std::chrono::minutes(3));
        EXPECT_TRUE(hanging) << "the play never reached its last task";
        // Mid-playbook: the connection master and the hanging task's client.
        if (hanging) {
            EXPECT_FALSE(run_processes_naming(scratch_.path.string()).empty());
        }
        if (hanging && row.watchdog_killed_first) {
            const pid_t watchdog = std::stoi(qv_test::read_text(scratch_.path / "watchdog.pid"));
            ASSERT_GT(watchdog, 0);
            ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
            EXPECT_TRUE(qv_test::wait_until([&] { return fs::exists(scratch_.path / "replacing"); },
                                            std::chrono::seconds(20)))
                << "the installer did not notice that its watchdog had ended";
            // The installer lives on for a while, as in a run where nobody noticed.
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        ASSERT_EQ(::kill(installer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(installer, &status, 0), installer);
        ASSERT_TRUE(hanging);

        std::vector<std::string> left;
        EXPECT_TRUE(qv_test::wait_until([&] { return (left = run_processes_naming(scratch_.path.string())).empty(); },
                                        std::chrono::seconds(20)))
            << joined(left);
        EXPECT_TRUE(qv_test::wait_until([&] { return ssh_folders_in(scratch_.path).empty(); }, std::chrono::seconds(20)))
            << joined(ssh_folders_in(scratch_.path));
        for (const auto& line : left) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
        for (const auto& folder : ssh_folders_in(scratch_.path)) fs::remove_all(folder);
    }
}

}  // namespace
