// The agent of the Kubernetes-provisioning step, started from an SshManager's settings and
// stopped by its scope: against ssh-add, a raw protocol client, and ansible-playbook logging in
// to a real sshd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>

#include "installer/utils/ssh/agent_scope.h"
#include "installer/utils/ssh/agent_test_support.h"
#include "support/env_guard.h"
#include "support/sshd_fixture.h"

namespace {

using namespace installer_commons::installer::utils::ssh;
using namespace agent_test;
using installer_commons::config::SshConfig;
using installer_commons::util::SecretString;
using installer_commons::util::Status;
namespace util = installer_commons::util;

// Google Test cases that follow one agent through its life and compare three views of it: the
// socket path the scope reports, the slot inside the SshManager, and what exists on disk. The
// fixture generates an encrypted RSA key, points TMPDIR at an empty scratch folder and HOME at the
// key's folder, so a leftover of a start shows up as a non-empty folder. Tests then end, replace,
// move or fail a scope and look at all three views again. The remaining cases turn a socket path
// into Ansible settings and use those settings for a login to a local sshd.
constexpr const char* kPassphrase = "scope pass";

// The key path is passed on untouched, so a leading tilde reaches the code under test and is not
// expanded here.
std::unique_ptr<SshManager> make_manager(const std::string& key_path, std::optional<SecretString> passphrase) {
    return std::make_unique<SshManager>(SshConfig{"root", {}, {key_path}, std::move(passphrase)});
}

// Reads the slot under its own mutex and returns the path by value, so the result stays usable
// after the lock is dropped and the agent has gone. An empty path means that the slot holds no
// agent.
std::filesystem::path slot_socket(const SshManager& manager) {
    std::lock_guard lock(manager.agent_slot().mutex);
    return manager.agent_slot().agent ? manager.agent_slot().agent->socket_path() : std::filesystem::path();
}

// The blank DISPLAY and SSH_ASKPASS replace inherited values, so ssh-add finds no askpass program
// to prompt with. With -L it prints one line per identity: type, base64 key and comment.
RunResult ssh_add_list(const fs::path& socket) {
    return run_tool({"ssh-add", "-L"}, {"SSH_AUTH_SOCK=" + socket.string(), "DISPLAY=", "SSH_ASKPASS="});
}

// Just the message body, a single type byte. RawAgentClient::send_message() puts the four-byte
// length in front, so five bytes go out: 00 00 00 01 and the type.
Bytes identities_request() { return {agent_message::request_identities}; }

class AgentScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key lives in keys_ and not in temp_; otherwise temp_is_empty() could not hold even
        // with no agent running.
        key_ = generate_key(keys_.path, "id_rsa", {"-t", "rsa", "-b", "2048"}, kPassphrase);
        // HOME is the key folder, which is what makes "~/id_rsa" name the generated key.
        env_.set("TMPDIR", temp_.path.string()).set("HOME", keys_.path.string());
    }

    std::unique_ptr<SshManager> manager() const {
        return make_manager(key_.private_key.string(), SecretString(kPassphrase));
    }
    // The comment is the agent's own "kelt-installer". The key file carries "comment-of-id_rsa"
    // from generate_key(), so an agent that passed on the file's comment would fail the
    // comparison.
    std::string expected_listing() const { return key_.type() + " " + key_.base64() + " kelt-installer\n"; }
    bool temp_is_empty() const { return fs::is_empty(temp_.path); }

    // Both scratch folders are constructed before SetUp() changes TMPDIR, so they are created side
    // by side in the original temporary folder and not one inside the other.
    ScratchDir keys_;
    ScratchDir temp_;
    qv_test::EnvGuard env_;
    GeneratedKey key_;
};

TEST_F(AgentScopeTest, ServesTheSettingsKeyFromAnOwnerOnlyFolderUntilTheScopeEnds) {
    // The key path of the settings may start with a tilde.
    auto ssh = make_manager("~/id_rsa", SecretString(kPassphrase));
    // Declared outside the block so that the path can still be checked once the scope's destructor
    // has run.
    fs::path socket;
    {
        auto scope = AgentScope::start(*ssh);
        ASSERT_TRUE(scope.has_value()) << scope.error().chain();
        socket = scope->socket_path();
        EXPECT_EQ(socket.filename(), "agent.sock");
        // Two steps up from the socket: temp_/kelt-ssh-agent-XXXXXX/agent.sock leads to temp_,
        // which shows that TMPDIR was followed.
        EXPECT_EQ(socket.parent_path().parent_path(), temp_.path);
        EXPECT_TRUE(std::regex_match(socket.parent_path().filename().string(),
                                     std::regex("kelt-ssh-agent-[A-Za-z0-9]{6}")))
            << socket;
        // An exact comparison with mode 0700: a single group or other bit would fail it.
        EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
        EXPECT_EQ(slot_socket(*ssh), socket);

        auto listed = ssh_add_list(socket);
        EXPECT_EQ(listed.status, 0) << listed.output;
        // Equality with the whole output also rules out a second identity or a warning from
        // ssh-add.
        EXPECT_EQ(listed.output, expected_listing());
    }
    // The block has ended, so the destructor alone must have removed the socket and its folder and
    // emptied the slot; nothing here calls release().
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(socket.parent_path()));
    EXPECT_TRUE(slot_socket(*ssh).empty());
    EXPECT_TRUE(temp_is_empty());
}

// How the provisioning step can leave the scope, each time with a client still connected.
enum class StepExit { success, failure, exception, time_limit };

// Filled in through a reference because a step that throws returns nothing. It also keeps the
// client alive beyond the step, so the connection is still open while the scope is being
// destroyed.
struct StepRun {
    fs::path socket;
    std::unique_ptr<RawAgentClient> client;
    bool answered_inside = false;
    std::chrono::steady_clock::time_point leaving;
};

// The scope is a local variable, so each return and the throw below run its destructor on the way
// out. That destructor is what the calling test measures.
Status provisioning_step(const SshManager& ssh, StepExit exit, StepRun& run) {
    auto agent = QV_TRY(AgentScope::start(ssh));
    run.socket = agent.socket_path();
    // The constructor does not report a failed connection; it would show up on the next line as a
    // request without an answer.
    run.client = std::make_unique<RawAgentClient>(run.socket.string());
    run.answered_inside = run.client->request(identities_request()).has_value();
    // Taken after the request has been answered, so that the measured time covers leaving the step
    // and not the start or the exchange.
    run.leaving = std::chrono::steady_clock::now();
    switch (exit) {
    case StepExit::success: return {};
    // The wording of the failures is only sample text: the test looks at whether the status holds
    // a value.
    case StepExit::failure: return util::fail("Failed to write inventory file: No space left on device");
    case StepExit::exception: throw std::runtime_error("unexpected");
    case StepExit::time_limit:
        return util::fail("Ansible playbook execution timed out after 30 minutes. This might indicate network "
                          "issues or stuck tasks.");
    }
    // The four enumerators leave inside the switch. This return covers a value outside the enum,
    // for which control would otherwise run off the end of a non-void function.
    return {};
}

TEST_F(AgentScopeTest, EveryWayOutOfTheStepStopsTheAgentWithoutWaitingForClients) {
    const struct {
        const char* name;
        StepExit exit;
        bool succeeds;
    } rows[] = {
        {"success", StepExit::success, true},
        {"failure", StepExit::failure, false},
        {"exception", StepExit::exception, false},
        {"time limit", StepExit::time_limit, false},
    };
    // One manager serves all the rows, so each row after the first also checks that the slot can
    // be used again after the previous way out.
    auto ssh = manager();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StepRun run;
        bool threw = false;
        Status result;
        try {
            result = provisioning_step(*ssh, row.exit, run);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        // Computed before any check, so the cost of the assertions is not counted.
        const auto took = std::chrono::steady_clock::now() - run.leaving;
        EXPECT_EQ(threw, row.exit == StepExit::exception);
        // After an exception the status was never assigned and says nothing about the step.
        if (!threw) {
            EXPECT_EQ(result.has_value(), row.succeeds);
        }
        // The client stays null when the step did not get as far as connecting; the lines below
        // dereference it.
        ASSERT_TRUE(run.client);
        EXPECT_TRUE(run.answered_inside);
        EXPECT_LT(took, std::chrono::seconds(10));  // the client would hold it open for good
        EXPECT_FALSE(fs::exists(run.socket));
        EXPECT_FALSE(fs::exists(run.socket.parent_path()));
        EXPECT_TRUE(temp_is_empty());
        EXPECT_TRUE(slot_socket(*ssh).empty());
        // The connection that was open is closed as well: nothing serves the key any more.
        run.client->send_message(identities_request());
        EXPECT_FALSE(run.client->receive().has_value());
    }
}

TEST_F(AgentScopeTest, ANewStartReplacesAStaleAgentAndAnOldScopeLeavesTheNewOneAlone) {
    auto ssh = manager();
    // An agent left in the slot by an earlier start, with a client on it.
    auto stale = start_manager_agent(*ssh);
    ASSERT_TRUE(stale.has_value()) << stale.error().display();
    RawAgentClient stale_client(stale->string());
    ASSERT_TRUE(stale_client.request(identities_request()).has_value());

    auto first = AgentScope::start(*ssh);
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    // Each start makes a folder with a random suffix, so a new agent is recognised by its
    // different path.
    EXPECT_NE(first->socket_path(), *stale);
    EXPECT_FALSE(fs::exists(stale->parent_path()));
    EXPECT_FALSE(stale_client.request(identities_request()).has_value());
    EXPECT_EQ(slot_socket(*ssh), first->socket_path());

    // A second scope takes the slot over; the first one ending must not stop it.
    auto second = AgentScope::start(*ssh);
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    // The first agent was stopped by the second start, while its scope still existed. That scope
    // now refers to an agent that is no longer in the slot.
    EXPECT_FALSE(fs::exists(first->socket_path()));
    first->release();
    EXPECT_FALSE(first->active());
    // Releasing the overtaken scope must compare against the slot's current agent: clearing the
    // slot regardless would stop the second agent here.
    EXPECT_EQ(slot_socket(*ssh), second->socket_path());
    auto listed = ssh_add_list(second->socket_path());
    EXPECT_EQ(listed.output, expected_listing());

    // Moving the scope moves the duty to stop the agent.
    std::optional<AgentScope> moved(std::move(*second));
    // The result still holds a scope object after the move, so calling it is valid; that object is
    // merely inactive, and its release() must leave the slot filled.
    EXPECT_FALSE(second->active());
    second->release();
    EXPECT_FALSE(slot_socket(*ssh).empty());
    // Destroying the new owner is what finally stops the agent.
    moved.reset();
    EXPECT_TRUE(slot_socket(*ssh).empty());
    EXPECT_TRUE(temp_is_empty());
    // The return value tells whether there was an agent to stop: false here with the slot empty,
    // true below after a fresh start.
    EXPECT_FALSE(stop_manager_agent(*ssh));

    // An agent started without a scope has no owner to end it, so it is stopped by hand.
    ASSERT_TRUE(start_manager_agent(*ssh).has_value());
    EXPECT_TRUE(stop_manager_agent(*ssh));
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(AgentScopeTest, FailedStartsNameTheCauseAndLeaveNoAgent) {
    write_text(keys_.path / "garbage", "not a key\n");
    const std::string key = key_.private_key.string();
    struct Row {
        const char* name;
        // No value means a manager built without any identity, which is a different case from an
        // identity that cannot be loaded.
        std::optional<SshConfig> settings;
        SshErrorKind kind;
        std::string display;  // exact, or a prefix when it ends with "…"
    };
    const Row rows[] = {
        {"no settings", std::nullopt, SshErrorKind::Connect,
         "failed to connect: SshManager has no SSH identity configured"},
        {"encrypted key without passphrase", SshConfig{"root", {}, {key}, std::nullopt}, SshErrorKind::KeyDecrypt,
         "could not decrypt private key (wrong passphrase?): encrypted key requires a passphrase"},
        {"wrong passphrase", SshConfig{"root", {}, {key}, SecretString("not it")}, SshErrorKind::KeyDecrypt,
         "could not decrypt private key (wrong passphrase?): wrong passphrase or corrupted key"},
        {"missing key file", SshConfig{"root", {}, {"~/missing_key"}, std::nullopt}, SshErrorKind::KeyNotFound,
         "private key not found: " + (keys_.path / "missing_key").string()},
        {"malformed key", SshConfig{"root", {}, {(keys_.path / "garbage").string()}, std::nullopt},
         SshErrorKind::KeyFormat, "invalid private key format: …"},
    };
    // The ellipsis takes three bytes in UTF-8, hence the 3. "invalid private key format: …" has 31
    // bytes, and its first 28 are compared as a prefix.
    auto matches = [](const std::string& text, const std::string& expected) {
        if (expected.ends_with("…")) return text.starts_with(expected.substr(0, expected.size() - 3));
        return text == expected;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SshManager ssh(row.settings);
        // The plain start comes first because its error has a kind and a display text; the scope's
        // error for the same settings is then checked against that text.
        auto started = start_manager_agent(ssh);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind(), row.kind) << kind_name(started.error().kind());
        EXPECT_TRUE(matches(started.error().display(), row.display)) << started.error().display();

        auto scope = AgentScope::start(ssh);
        ASSERT_FALSE(scope.has_value());
        // The scope adds its own context in front of the cause, as in "Failed to start ssh-agent
        // for Ansible: private key not found: " followed by the path.
        EXPECT_EQ(scope.error().chain(), "Failed to start ssh-agent for Ansible: " + started.error().display());
        EXPECT_TRUE(slot_socket(ssh).empty());
        EXPECT_TRUE(temp_is_empty());
    }

    // The folder and the socket: a temporary folder that does not exist, and one whose path
    // leaves no room for the socket's name.
    auto ssh = manager();
    // The second argument replaces the folder that would come from TMPDIR. The settings are valid
    // ones, so the failure comes from creating the folder and not from the key.
    auto no_folder = AgentScope::start(*ssh, temp_.path / "missing");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_TRUE(no_folder.error().chain().starts_with("Failed to start ssh-agent for Ansible: ssh-agent error: temp dir: " +
                                                      (temp_.path / "missing").string() + "/kelt-ssh-agent-"))
        << no_folder.error().chain();
    EXPECT_TRUE(no_folder.error().chain().ends_with(": No such file or directory")) << no_folder.error().chain();
    // A Unix socket path has room for 108 bytes on Linux. The 100 letters,
    // "/kelt-ssh-agent-XXXXXX" (22) and "/agent.sock" (11) already make 133, so bind must refuse.
    const fs::path deep = temp_.path / std::string(100, 'd');
    fs::create_directory(deep);
    auto too_long = AgentScope::start(*ssh, deep);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().chain().starts_with("Failed to start ssh-agent for Ansible: ssh-agent error: bind: "))
        << too_long.error().chain();
    // The start got as far as binding, so its private folder had been created and must have been
    // removed again.
    EXPECT_TRUE(fs::is_empty(deep));
    EXPECT_TRUE(slot_socket(*ssh).empty());
}

// Only the text of the path counts here: no agent runs and the sample paths need not exist.
TEST(AnsibleAgentAccessTest, GivesTheInventoryOptionAndTheEnvironmentOrRefusesUnsafePaths) {
    auto access = ansible_agent_access("/tmp/run-1.x/kelt-ssh-agent-aB3xY9/agent.sock");
    ASSERT_TRUE(access.has_value()) << access.error().chain();
    // The double quotes are part of the value, and the inventory later wraps the whole option in
    // single quotes. A path containing either kind would end its quoting early.
    EXPECT_EQ(access->ssh_common_args, "-o IdentityAgent=\"/tmp/run-1.x/kelt-ssh-agent-aB3xY9/agent.sock\"");
    EXPECT_EQ(access->auth_sock,
              (AnsibleAgentAccess::EnvironmentEntry{"SSH_AUTH_SOCK", "/tmp/run-1.x/kelt-ssh-agent-aB3xY9/agent.sock"}));

    const std::string hint =
        " (set TMPDIR to a folder whose path has only letters, digits and / . _ - + , @ :)";
    // For a non-empty path, error is the middle part of the message. The first offending byte is
    // the one named: the second row has a double quote before its spaces and expects 0x22, and the
    // accented letter is reported by the first of its two UTF-8 bytes, 0xc3.
    const struct {
        std::string path;
        std::string error;
    } refused[] = {
        {"", "ssh-agent socket path is empty"},
        {"/tmp/a\" -o ProxyCommand=\"x/agent.sock", "contains the character 0x22"},
        {"/tmp/it's/agent.sock", "contains the character 0x27"},
        {"/tmp/two words/agent.sock", "contains the character 0x20"},
        {"/tmp/x\nrke2_token=1/agent.sock", "contains the character 0x0a"},
        {"/tmp/%d/agent.sock", "contains the character 0x25"},
        {"/tmp/${HOME}/agent.sock", "contains the character 0x24"},
        {"/tmp/back\\slash/agent.sock", "contains the character 0x5c"},
        {"/tmp/caf\xc3\xa9/agent.sock", "contains the character 0xc3"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.path);
        auto refusal = ansible_agent_access(row.path);
        ASSERT_FALSE(refusal.has_value());
        // The empty path has a message of its own, without the hint about TMPDIR.
        if (row.path.empty())
            EXPECT_EQ(refusal.error().chain(), row.error);
        else
            EXPECT_EQ(refusal.error().chain(),
                      "ssh-agent socket path cannot be handed to Ansible unchanged: it " + row.error + hint);
    }
}

// ---- ansible-playbook against a real sshd ----------------------------------------------------

TEST(AgentScopeSshd, AnsiblePlaybookLogsInThroughTheScopeWithNoKeyFileGiven) {
    qv_test::SshdFixture sshd;
    auto key = sshd.make_key("id_rsa", qv_test::KeyKind::rsa, "sshd scope pass");
    sshd.authorize(key);
    sshd.start();
    ScratchDir work;
    qv_test::EnvGuard env;
    env.set("TMPDIR", work.path.string());
    const fs::path known_hosts = work.path / "known_hosts";
    // Strict host key checking refuses an unknown host, so the server's key must be listed
    // beforehand. OpenSSH looks up a non-default port in the form "[host]:port".
    write_text(known_hosts, "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_line() + "\n");

    SshManager ssh(SshConfig{sshd.user(), {}, {key.private_key.string()}, SecretString(key.passphrase)});
    fs::path socket;
    {
        auto scope = AgentScope::start(ssh);
        ASSERT_TRUE(scope.has_value()) << scope.error().chain();
        socket = scope->socket_path();
        // The settings name a socket that exists only while the scope lives, so the playbook has
        // to run inside this block.
        auto access = ansible_agent_access(socket);
        ASSERT_TRUE(access.has_value()) << access.error().chain();

        const fs::path inventory = work.path / "hosts.ini";
        // ansible_ssh_common_args is the agent's option followed by the test's own. "-F /dev/null"
        // and the explicit known-hosts files keep the ssh settings of the machine out of the run.
        write_text(inventory,
                   "[all:vars]\n"
                   "ansible_connection=ssh\n"
                   "ansible_ssh_common_args='" + access->ssh_common_args +
                       " -F /dev/null -o UserKnownHostsFile=\"" + known_hosts.string() +
                       "\" -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes'\n"
                       "ansible_python_interpreter=/usr/bin/python3\n"
                       "ansible_remote_tmp=" + (work.path / "remote").string() + "\n"
                       "\n[masters]\n"
                       "master-1 ansible_host=127.0.0.1 ansible_port=" + std::to_string(sshd.port()) +
                       " ansible_user=" + sshd.user() + "\n");
        const fs::path playbook = work.path / "play.yml";
        write_text(playbook,
                   "- hosts: all\n"
                   "  gather_facts: false\n"
                   "  tasks:\n"
                   "    - name: who am I\n"
                   "      command: id\n");
        // An empty configuration file, named through ANSIBLE_CONFIG, keeps Ansible from picking up
        // one that belongs to the machine or the user.
        write_text(work.path / "ansible.cfg", "");
        // HOME is the scratch folder: ssh finds no key of its own, only the agent.
        auto run = run_tool({"ansible-playbook", "-i", inventory.string(), playbook.string(), "-v"},
                            {access->auth_sock.name + "=" + access->auth_sock.value, "HOME=" + work.path.string(),
                             "ANSIBLE_CONFIG=" + (work.path / "ansible.cfg").string(),
                             "ANSIBLE_LOCAL_TEMP=" + (work.path / "local").string(),
                             "ANSIBLE_SSH_ARGS=-o ControlMaster=no", "ANSIBLE_HOST_KEY_CHECKING=True",
                             "ANSIBLE_NOCOLOR=1", "ANSIBLE_RETRY_FILES_ENABLED=False"},
                            "", 120);
        EXPECT_EQ(run.status, 0) << run.output << sshd.log();
        // With -v the playbook prints the output of the id command, which shows that the task
        // really ran on the far side.
        EXPECT_NE(run.output.find("uid="), std::string::npos) << run.output;
        EXPECT_TRUE(std::regex_search(run.output,
                                      std::regex("master-1\\s*: ok=1\\s+changed=1\\s+unreachable=0\\s+failed=0")))
            << run.output;
        // The server's own log confirms that a public key opened the session; the inventory names
        // neither a key file nor a password.
        EXPECT_NE(sshd.log().find("Accepted publickey"), std::string::npos) << sshd.log();
    }
    EXPECT_FALSE(fs::exists(socket.parent_path()));
}

}  // namespace
