// The provisioned-VM check against a real sshd: forced commands play a machine that boots
// slowly, addresses of 127.0.0.0/8 where nothing listens play machines that never come up. The
// pauses between attempts are recorded instead of slept.
#include "executors/tasks/vm_provisioning/executors/validate_vms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "installer/utils/ssh/known_hosts.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace installer_commons;
namespace vm = executors::tasks::vm_provisioning::executors;
namespace ssh = installer::utils::ssh;
using std::chrono::seconds;

// `lines` builds its prefix from this name, so records logged under another target drop out of the
// exact list comparisons below.
constexpr const char* target = "installer_commons::executors::tasks::vm_provisioning::executors::validate_vms";

// A test calls start() first, because context_with copies the key that start() creates. It then
// passes the context and options() to the check and compares the pauses, the log and the returned
// error. GoogleTest builds a new object for each test, so pauses_ begins empty.
class ValidateVmsSshd : public ::testing::Test {
protected:
    // `command` is the machine's forced command (empty: a plain login).
    void start(const std::string& command) {
        key_ = sshd_.make_key("vm_key", qv_test::KeyKind::ed25519);
        sshd_.authorize(key_, command.empty() ? "" : qv_test::SshdFixture::forced_command(command));
        sshd_.start();
    }

    context::InstallContext context_with(std::vector<context::ProvisionedVM> vms) {
        context::InstallContext context;
        config::SshConfig settings{sshd_.user(), {}, {key_.private_key}, std::nullopt};
        // The settings are copied rather than moved because the SSH manager below is built from
        // the same values. Both must name the same user and key.
        context.config.settings.ssh = settings;
        ssh::SshClientOptions options;
        // Keeping the store in the temporary directory separates the test's host keys from the
        // account's own known_hosts file.
        options.known_hosts = ssh::KnownHostsStore::open(state_.path / "known_hosts");
        context.ssh_manager = std::make_unique<ssh::SshManager>(settings, options);
        // An empty vector still makes the optional hold a value, which differs from having no VM
        // list at all.
        context.state.vms = std::move(vms);
        return context;
    }

    // The port is the fixture's; the pauses are only recorded.
    vm::VmValidationOptions options() {
        vm::VmValidationOptions o;
        o.port = sshd_.port();
        // The lambda captures the fixture, so the options must not outlive the test object.
        o.pause = [this](seconds s) { pauses_.push_back(s); };
        return o;
    }

    // Keeps the messages of one level in log order and cuts off "level target: ". Leading spaces
    // of the message itself survive, which is why the expected attempt lines start with two
    // blanks.
    std::vector<std::string> lines(const qv_test::LogCapture& log, const std::string& level) const {
        std::vector<std::string> out;
        const std::string prefix = level + " " + target + ": ";
        for (const auto& r : log.records())
            if (r.starts_with(prefix)) out.push_back(r.substr(prefix.size()));
        return out;
    }

    qv_test::SshdFixture sshd_;
    qv_test::TempDir state_;
    qv_test::KeyPair key_;
    // Pauses of all machines in one call land here in order, as a single sequence.
    std::vector<seconds> pauses_;
};

TEST_F(ValidateVmsSshd, AVmThatAnswersAtItsThirdAttemptPassesAfterWaitingFiveAndTenSeconds) {
    // First login: the command hangs (the attempt's 10 s strike); second: exit status 1 although
    // the login worked; third: the answer.
    const auto count = (sshd_.dir() / "attempts").string();
    // The file counts logins, and n is its value before this one. Login 1 finds no file, so n=0:
    // it writes 1 and hangs. Login 2 has n=1: it writes 2 and fails. Login 3 has n=2: it writes 3,
    // matches no case and answers. The count is written before the case, since a login cut off
    // while sleeping would otherwise leave n at 0 for good.
    start("n=$(cat '" + count + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" + count +
          "'; case $n in 0) sleep 40 ;; 1) echo '  still booting ' >&2; exit 1 ;; esac; "
          "echo SSH connection successful");
    auto context = context_with({{"vm-1", "127.0.0.1", context::VMRole::Master}});
    qv_test::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    auto result = vm::validate_vms(context, options());
    const auto spent = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(result.has_value()) << result.error().chain() << testing::PrintToString(log.records());

    // One pause follows each of the two failed attempts, and none follows the success.
    EXPECT_EQ(pauses_, (std::vector<seconds>{seconds(5), seconds(10)}));
    // The command's stderr is "  still booting " with blanks and a newline around it; the warning
    // shows it trimmed.
    EXPECT_EQ(lines(log, "warning"), (std::vector<std::string>{
                                         "  ✗ SSH attempt timed out after 10s (attempt 1/10)",
                                         "  ✗ Connection failed (attempt 2/10): still booting",
                                     }));
    EXPECT_EQ(lines(log, "info"), (std::vector<std::string>{
                                      "Validating SSH connectivity to provisioned VMs...",
                                      "VMs are booting and initializing. This may take several minutes...",
                                      "Waiting for all 1 VMs to become accessible via SSH",
                                      "Validating SSH connectivity to vm-1 (127.0.0.1)",
                                      "  Attempt 1/10 - connecting to 127.0.0.1...",
                                      "  Waiting 5s before next retry...",
                                      "  Attempt 2/10 - connecting to 127.0.0.1...",
                                      "  Waiting 10s before next retry...",
                                      "  Attempt 3/10 - connecting to 127.0.0.1...",
                                      "✓ vm-1 is accessible via SSH",
                                      "✓ All provisioned VMs are accessible and ready!",
                                  }));
    EXPECT_TRUE(lines(log, "error").empty());
    // Exactly three logins reached the machine, so the check stopped at the first good answer.
    EXPECT_EQ(qv_test::read_text(count), "3\n");
    // Only the hung attempt cost real time: the pauses were not slept.
    EXPECT_GE(spent, seconds(10));
    // Sleeping the pauses would take at least 10 + 5 + 10 = 25 s and miss this strict bound, as
    // would waiting out the 40 s sleep.
    EXPECT_LT(spent, seconds(10 + 15));
}

// The reachable machine stands between two dead ones, so the test shows both that a failure does
// not end the loop and that a later success does not hide it.
TEST_F(ValidateVmsSshd, TwoVmsThatNeverAnswerFailTheStepAfterEveryVmWasTried) {
    start("");
    // Nothing listens on the fixture's port at 127.0.0.2 and 127.0.0.3.
    auto context = context_with({{"vm-a", "127.0.0.2", context::VMRole::Master},
                                 {"vm-b", "127.0.0.1", context::VMRole::Master},
                                 {"vm-c", "127.0.0.3", context::VMRole::Worker}});
    qv_test::LogCapture log;
    auto result = vm::validate_vms(context, options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "SSH validation failed for 2 VM(s). Check the logs above for details.");

    // Nine pauses for each given-up VM, the schedule starting again for each; none for vm-b.
    const std::vector<seconds> schedule{seconds(5),  seconds(10), seconds(20), seconds(40), seconds(60),
                                        seconds(60), seconds(60), seconds(60), seconds(60)};
    // The pauses double from 5 to 40, then stay at 60 where 80 would come next. Ten attempts have
    // nine gaps, so nothing is waited after the last one. Two dead machines give 18 entries.
    std::vector<seconds> expected = schedule;
    expected.insert(expected.end(), schedule.begin(), schedule.end());
    EXPECT_EQ(pauses_, expected);

    const auto warnings = lines(log, "warning");
    // Two machines with ten failed attempts each. This must be an ASSERT because indexes 0 and 19
    // are read next.
    ASSERT_EQ(warnings.size(), 20u) << testing::PrintToString(warnings);
    // Only the beginning is compared, since the rest is the connection error's own text. Index 0
    // is vm-a's first attempt and index 19 is vm-c's last.
    EXPECT_TRUE(warnings[0].starts_with("  ✗ SSH error (attempt 1/10): failed to connect: ")) << warnings[0];
    EXPECT_TRUE(warnings[19].starts_with("  ✗ SSH error (attempt 10/10): failed to connect: ")) << warnings[19];
    EXPECT_EQ(log.matching("✓ vm-b is accessible via SSH").size(), 1u);
    EXPECT_EQ(log.matching("Attempt 10/10 - connecting to 127.0.0.3...").size(), 1u);

    // The machine's name occurs twice: once as the label in front, once inside the message.
    const std::string given_up_a =
        "vm-a: Failed to establish SSH connection to vm-a (127.0.0.2) after 10 attempts. VM may still be booting or "
        "SSH service is not available.";
    const std::string given_up_c =
        "vm-c: Failed to establish SSH connection to vm-c (127.0.0.3) after 10 attempts. VM may still be booting or "
        "SSH service is not available.";
    // Each failure is reported twice, first by itself and then in the closing list, both in the
    // order of the VM list.
    EXPECT_EQ(lines(log, "error"), (std::vector<std::string>{
                                       "Validation failed for " + given_up_a,
                                       "Validation failed for " + given_up_c,
                                       "SSH validation failed for 2 VM(s):",
                                       "  - " + given_up_a,
                                       "  - " + given_up_c,
                                   }));
}

// The first two cases lack SSH settings as well, so their messages also fix the order of the
// checks: VM list present, list not empty, then SSH settings.
TEST_F(ValidateVmsSshd, MissingInputsFailBeforeAnyConnection) {
    // The server runs although no login is expected; otherwise its log could not show that none
    // took place.
    start("");
    struct Case {
        const char* name;
        std::optional<std::vector<context::ProvisionedVM>> vms;
        bool ssh_settings;
        const char* error;
    } cases[] = {
        {"no VM list, no SSH settings", std::nullopt, false, "Missing provisioned VMs in context"},
        {"an empty list, no SSH settings", std::vector<context::ProvisionedVM>{}, false, "No VMs were provisioned"},
        {"no SSH settings", std::vector<context::ProvisionedVM>{{"vm-1", "127.0.0.1", context::VMRole::Master}},
         false, "Missing SSH settings in context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = context_with({});
        context.state.vms = c.vms;
        if (!c.ssh_settings) {
            context.config.settings.ssh.reset();
            // The manager was built from the settings just removed, so it goes with them.
            context.ssh_manager.reset();
        }
        auto result = vm::validate_vms(context, options());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), c.error);
    }
    // Checked after the loop because pauses_ collects over all three cases.
    EXPECT_TRUE(pauses_.empty());
    // sshd logs this phrase when a key login succeeds, so its absence means that no case logged
    // in.
    EXPECT_EQ(sshd_.log().find("Accepted publickey"), std::string::npos);
}

}  // namespace
