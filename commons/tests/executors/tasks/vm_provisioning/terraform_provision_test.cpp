/*
 * Runs Virtuozzo provisioning against a shell script named `terraform`, placed first on PATH, that
 * notes each call and what it finds in its folder. Its records and switch files sit in a scratch
 * folder, and the installer works in `state` below it. A test may add a switch such as
 * `fail-plan`, then calls `provision()` and reads the error, the records and what is left on disk.
 * Much of this checks that no password stays behind in files or logs, while the Terraform state is
 * kept. The output parser, the provider's description and the step that fills the run state
 * follow.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/install_context.h"
#include "executors/tasks/vm_provisioning/executors/provision_vms.h"
#include "executors/tasks/vm_provisioning/providers/virtuozzo/provisioner.h"
#include "executors/tasks/vm_provisioning/providers/virtuozzo/virtuozzo.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/tfvars_reader.h"

namespace cfg = installer_commons::config;
namespace fs = std::filesystem;
namespace tf = installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo;
namespace vm = installer_commons::executors::tasks::vm_provisioning;
using installer_commons::context::ProvisionedVM;
using installer_commons::context::VMRole;
using installer_commons::util::SecretString;
using qv_test::read_text;

namespace {

// A stand-in `terraform` first on PATH. Each call appends its argv, working folder and what
// it finds there (variables file, saved plan, state) to calls.log, and keeps a copy of the
// variables file; `apply` adds a line to terraform.tfstate and writes the saved plan's
// absence; `output` prints output.json. A file fail-CMD makes CMD exit 3, hang-CMD makes it
// wait far longer than any test; stops-cleanly-CMD makes it wait for SIGINT, then write its
// state and add to at-interrupt which of its secret files were still there when it ended.
constexpr const char* stand_in = R"sh(#!/bin/sh
d="$QV_TF_DIR"
{
  printf 'call:'; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'
  printf 'cwd: %s\n' "$(pwd -P)"
  if [ -f terraform.tfvars ]; then echo "tfvars: present"; else echo "tfvars: absent"; fi
  if [ -f tfplan ]; then echo "tfplan: present"; else echo "tfplan: absent"; fi
  if [ -f terraform.tfstate ]; then echo "state: $(wc -l < terraform.tfstate)"; else echo "state: none"; fi
} >> "$d/calls.log"
[ -f terraform.tfvars ] && cp terraform.tfvars "$d/tfvars.copy"
case "$1" in
  plan) echo "plan file" > tfplan ;;
  apply) echo "applied" >> terraform.tfstate ;;
esac
if [ "$1" = output ]; then cat "$d/output.json"; else echo "stand-in $1 says hello"; fi
echo "stand-in $1 on stderr" >&2
if [ -f "$d/stops-cleanly-$1" ]; then
  # Interrupted, it writes its state in two parts a moment apart, as a real run would.
  trap 'echo "{\"serial\": 2," > terraform.tfstate.new; sleep 1; echo "\"resources\": []}" >> terraform.tfstate.new; mv terraform.tfstate.new terraform.tfstate; for f in terraform.tfvars tfplan; do [ -f $f ] && echo $f >> "$d/at-interrupt"; done; exit 1' INT
  echo $$ > "$d/running-$1"
  while :; do sleep 1; done
fi
if [ -f "$d/deaf-$1" ]; then
  trap '' INT TERM
  echo $$ > "$d/running-$1"
  exec sleep 3600
fi
[ -f "$d/hang-$1" ] && exec sleep 3600
[ -f "$d/fail-$1" ] && exit 3
exit 0
)sh";

// The worker is listed first, so the master coming first in the outcome shows that machines are
// ordered by name and not by their place in the output.
const char* const two_vms = R"({"all_vms": {"sensitive": false, "type": "object", "value": {
  "k8s-worker-0": {"ip": "10.0.0.21", "role": "worker"},
  "k8s-master-0": {"ip": "10.0.0.11", "role": "master"}}}})";

constexpr const char* killed_dir_variable = "QV_TERRAFORM_KILLED_TEST_DIR";

// The cloud settings of every run here.
void use_test_cloud(cfg::OpenStackConfig& cloud, cfg::SshConfig& ssh, const std::string& password,
                    const fs::path& public_key) {
    cloud.auth_url = "https://identity.example/v3";
    cloud.username = "admin";
    cloud.password = SecretString(password);
    cloud.domain_name = "Default";
    cloud.tenant_name = "demo";
    cloud.network_name = "private";
    ssh.user = "root";
    ssh.public_key.path = public_key;
}

// Each test gets a scratch folder of its own holding `bin/terraform`, `id.pub`, `output.json` and
// the switch files. The `state` folder is left for the installer to create, which lets a test show
// that a refused run wrote nothing.
class TerraformRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        std::ofstream(bin() / "terraform") << stand_in;
        fs::permissions(bin() / "terraform", fs::perms::owner_all);
        std::ofstream(tmp.path / "id.pub") << "ssh-ed25519 AAAA op@host\n";
        set_output(two_vms);
        // PATH is replaced, not extended: the two system folders supply cp, cat and sleep for the
        // script, and a terraform in /usr/local/bin cannot be picked up. The script reads
        // QV_TF_DIR to find its switches and write its records, so it must be set before a run.
        env.set("PATH", bin().string() + ":/usr/bin:/bin").set("QV_TF_DIR", tmp.path.string());

        use_test_cloud(cloud, ssh, password, tmp.path / "id.pub");
    }

    fs::path bin() const { return tmp.path / "bin"; }
    fs::path work() const { return tmp.path / "state"; }
    fs::path folder() const { return work() / "terraform"; }
    void set_output(const std::string& json) { std::ofstream(tmp.path / "output.json") << json; }
    void make(const std::string& flag) { std::ofstream(tmp.path / flag) << ""; }
    std::string calls() const { return read_text(tmp.path / "calls.log"); }

    installer_commons::util::Result<vm::providers::ProvisionOutcome> provision(
        std::chrono::milliseconds apply_limit = tf::terraform_apply_limit,
        std::chrono::milliseconds stop_grace = tf::terraform_stop_grace) {
        return tf::terraform_provision(tf::TerraformInputs{work(), cloud, vm_config, ssh, apply_limit, stop_grace});
    }

    // Looks only at the top level of the state folder, where the run logs are placed beside the
    // `terraform` folder. The state folder must exist, since the iterator throws otherwise.
    std::vector<fs::path> logs() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(work()))
            if (entry.path().extension() == ".log") out.push_back(entry.path());
        return out;
    }

    // Every file under the state folder that holds the password.
    std::vector<fs::path> files_with_password() const {
        // The search is for the first four characters because they look the same in plain and in
        // quoted form. The rest of the password holds a quote, a backslash, `${` and a line end,
        // which the variables file escapes, so a search for the whole value would miss it there.
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(work()))
            if (entry.is_regular_file() && read_text(entry.path()).find("pa55") != std::string::npos)
                out.push_back(entry.path());
        return out;
    }

    const std::string password = "pa55\"w\\rd${x}\nend";
    qv_test::TempDir tmp;
    qv_test::EnvGuard env;
    cfg::OpenStackConfig cloud;
    cfg::VMConfig vm_config;
    cfg::SshConfig ssh;
};

}  // namespace

TEST_F(TerraformRun, FourCommandsInOrderInTheKeptFolder) {
    qv_test::LogCapture log;
    auto outcome = provision();
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << calls();

    EXPECT_EQ(outcome->vms, (std::vector<ProvisionedVM>{{"k8s-master-0", "10.0.0.11", VMRole::Master},
                                                         {"k8s-worker-0", "10.0.0.21", VMRole::Worker}}));
    EXPECT_FALSE(outcome->kube_api_address);
    EXPECT_FALSE(outcome->rke2_cloud_init_enabled);

    // The script prints `pwd -P`, with symbolic links resolved, so the expected path is made
    // canonical too.
    const std::string cwd = "cwd: " + fs::canonical(folder()).string() + "\n";
    // Each block shows the folder as the command starts, since the script records before it acts.
    // The plan call therefore sees no `tfplan` though it writes one. The variables file is gone by
    // the time of apply and the saved plan by the time of output, so each secret file is removed
    // before the first command that no longer needs it. The state count goes from none to one
    // line, written by apply.
    EXPECT_EQ(calls(), "call: init\n" + cwd + "tfvars: present\ntfplan: absent\nstate: none\n" +
                           "call: plan -out=tfplan\n" + cwd + "tfvars: present\ntfplan: absent\nstate: none\n" +
                           "call: apply -auto-approve tfplan\n" + cwd + "tfvars: absent\ntfplan: present\nstate: none\n" +
                           "call: output -json\n" + cwd + "tfvars: absent\ntfplan: absent\nstate: 1\n");

    // The variables the stand-in saw, read as Terraform reads them.
    auto vars = qv_test::read_tfvars(read_text(tmp.path / "tfvars.copy"));
    ASSERT_TRUE(vars) << vars.error();
    EXPECT_EQ(vars->at("openstack_password"), password);
    EXPECT_EQ(vars->at("ssh_public_key"), "ssh-ed25519 AAAA op@host");

    // The folder is owner-only and keeps the fixed files and the state; the password is in no
    // file, the logs included.
    struct stat st{};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* file : {"main.tf", "variables.tf", "outputs.tf", "terraform.tfstate"})
        EXPECT_TRUE(fs::exists(folder() / file)) << file;
    for (const char* file : {"terraform.tfvars", "tfplan"}) EXPECT_FALSE(fs::exists(folder() / file)) << file;
    fs::remove(tmp.path / "tfvars.copy");
    EXPECT_EQ(files_with_password(), std::vector<fs::path>{});

    // One log, owner-only, named after the run, with what every command wrote except the
    // output's standard output.
    const auto run_logs = logs();
    ASSERT_EQ(run_logs.size(), 1u);
    const std::string name = run_logs[0].filename().string();
    // The prefix has 25 characters and `.log` has 4, so a length of 35 leaves 6 for the part that
    // differs between runs.
    EXPECT_TRUE(name.starts_with("terraform-terraform-work-") && name.size() == 35) << name;
    ASSERT_EQ(::stat(run_logs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(run_logs[0]),
              "stand-in init says hello\nstand-in init on stderr\nstand-in plan says hello\nstand-in plan on stderr\n"
              "stand-in apply says hello\nstand-in apply on stderr\nstand-in output on stderr\n");

    for (const char* line : {"Starting Terraform VM provisioning...", "  password: ********",
                             "✓ Terraform plan created", "✓ Provisioned 2 VMs:", "  - k8s-master-0 (10.0.0.11): Master"})
        EXPECT_EQ(log.matching(line).size(), 1u) << line;
    for (const auto& record : log.records()) EXPECT_EQ(record.find("pa55"), std::string::npos) << record;
}

// A run killed before it could remove them left the variables file and the saved plan, with the
// password: the next run removes them before anything else.
TEST_F(TerraformRun, SecretFilesOfAKilledRunAreRemovedWhenTheNextStarts) {
    fs::create_directories(folder());
    for (const char* file : {"terraform.tfvars", "tfplan"}) std::ofstream(folder() / file) << "stale " << password;
    // Stopping at init leaves a single record, taken as the first command starts: no `tfplan` then
    // means the old one was already gone. The variables file is present but freshly written, which
    // the search for "stale" in its copy confirms.
    make("fail-init");
    ASSERT_FALSE(provision());
    const std::string cwd = "cwd: " + fs::canonical(folder()).string() + "\n";
    EXPECT_EQ(calls(), "call: init\n" + cwd + "tfvars: present\ntfplan: absent\nstate: none\n");
    EXPECT_EQ(read_text(tmp.path / "tfvars.copy").find("stale"), std::string::npos);
    fs::remove(tmp.path / "tfvars.copy");
    EXPECT_EQ(files_with_password(), std::vector<fs::path>{});
}

// The installer's side of the test below, in a process of its own: a run whose `command` waits
// for an interrupt (the file stops-cleanly-COMMAND), until the test kills this process.
TEST(TerraformKilledInstallerSide, DISABLED_Provisions) {
    // The DISABLED_ prefix keeps the test out of ordinary runs, and the variable tells a start by
    // the parent test from someone running disabled tests by hand.
    const char* base = std::getenv(killed_dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by TerraformRun.AKilledInstallerLeavesNoFileWithThePassword";
    const fs::path dir(base);
    cfg::OpenStackConfig cloud;
    cfg::VMConfig vm_config;
    cfg::SshConfig ssh;
    // The password comes from a file written by the parent test, so both processes work with the
    // same value. The 30 seconds of grace passed below leave ample time for the script, which
    // needs a second or two to write its state.
    use_test_cloud(cloud, ssh, read_text(dir / "password"), dir / "id.pub");
    (void)tf::terraform_provision(
        tf::TerraformInputs{dir / "state", cloud, vm_config, ssh, tf::terraform_apply_limit, std::chrono::seconds(30)});
    std::_Exit(1);  // not reached: the test kills this process first
}

// SIGKILL while terraform plans or applies: terraform is interrupted and has its grace to write
// its state, and then the variables file and the saved plan (which hold the password) are
// removed; the folder with the state stays.
TEST_F(TerraformRun, AKilledInstallerLeavesNoFileWithThePassword) {
    std::ofstream(tmp.path / "password") << password;
    for (const std::string command : {"plan", "apply"}) {
        SCOPED_TRACE(command);
        fs::remove(tmp.path / ("running-" + command));
        make("stops-cleanly-" + command);
        // The installer has to be a process of its own so that it can be killed without ending the
        // test. It must see the PATH and QV_TF_DIR set by the fixture, or the script would not be
        // found or would write its records elsewhere.
        const pid_t installer =
            qv_test::start_test_helper("TerraformKilledInstallerSide.DISABLED_Provisions", killed_dir_variable,
                                       tmp.path.string());
        ASSERT_GT(installer, 0);
        // The script writes this file after setting its trap, so once it exists an interrupt will
        // be caught.
        const bool running = qv_test::wait_until([&] { return fs::exists(tmp.path / ("running-" + command)); },
                                                 std::chrono::minutes(2));
        if (!running) ::kill(installer, SIGKILL);
        ASSERT_TRUE(running);
        const pid_t terraform = std::stoi(read_text(tmp.path / ("running-" + command)));
        // While plan runs the variables file is needed; by apply it has been removed and the saved
        // plan is the file that still holds the password.
        const char* secret_file = command == "plan" ? "terraform.tfvars" : "tfplan";
        EXPECT_TRUE(fs::exists(folder() / secret_file));
        // SIGKILL cannot be caught, so no handler or destructor in the installer runs.
        // Interrupting terraform and removing the files has to be done from outside that process.
        ASSERT_EQ(::kill(installer, SIGKILL), 0);
        ASSERT_EQ(::waitpid(installer, nullptr, 0), installer);

        // Terraform is not a child of this process, so `waitpid` cannot be used and its end is
        // polled for. The files are waited for separately, because they are removed after it has
        // ended.
        EXPECT_TRUE(qv_test::wait_until([&] { return qv_test::process_gone(terraform); }, std::chrono::seconds(60)));
        EXPECT_TRUE(qv_test::wait_until(
            [&] { return !fs::exists(folder() / "terraform.tfvars") && !fs::exists(folder() / "tfplan"); },
            std::chrono::seconds(20)))
            << "left: " << (fs::exists(folder() / "terraform.tfvars") ? "terraform.tfvars " : "")
            << (fs::exists(folder() / "tfplan") ? "tfplan" : "");
        // It was interrupted and wrote its state, and its files were there until it had ended.
        EXPECT_EQ(read_text(folder() / "terraform.tfstate"), "{\"serial\": 2,\n\"resources\": []}\n");
        // The script lists a file here only if it is still there after the one-second pause in its
        // trap. It writes `tfplan` before it waits, so an interrupted plan lists both files, while
        // an interrupted apply lists the plan alone.
        EXPECT_EQ(read_text(tmp.path / "at-interrupt"), command == "plan" ? "terraform.tfvars\ntfplan\n" : "tfplan\n");
        fs::remove(tmp.path / "at-interrupt");
        for (const char* file : {"main.tf", "variables.tf", "outputs.tf"}) EXPECT_TRUE(fs::exists(folder() / file));
        fs::remove(tmp.path / "tfvars.copy");
        EXPECT_EQ(files_with_password(), std::vector<fs::path>{});
        if (!qv_test::process_gone(terraform)) ::kill(terraform, SIGKILL);
        // The next round plans before it applies, so the plan switch has to be off or that round
        // would stop there.
        fs::remove(tmp.path / ("stops-cleanly-" + command));
        fs::remove(folder() / "terraform.tfstate");
    }
}

TEST_F(TerraformRun, SecondRunPlansAgainstTheFirstRunsState) {
    ASSERT_TRUE(provision());
    // The record is appended to, so the first run's calls are cleared to leave the second run's
    // alone.
    fs::remove(tmp.path / "calls.log");
    ASSERT_TRUE(provision());
    EXPECT_NE(calls().find("call: plan -out=tfplan\ncwd: " + fs::canonical(folder()).string() +
                           "\ntfvars: present\ntfplan: absent\nstate: 1\n"),
              std::string::npos)
        << calls();
    EXPECT_EQ(read_text(folder() / "terraform.tfstate"), "applied\napplied\n");
    EXPECT_EQ(logs().size(), 2u);
}

TEST_F(TerraformRun, FailuresNameTheLogAndLeaveNoPassword) {
    struct Row {
        std::string flag;
        std::string message;  // followed by the log path
        std::string last_call;
    };
    const Row rows[] = {
        {"fail-init", "Terraform init failed. See log: ", "call: init"},
        {"fail-plan", "Terraform plan failed. See log: ", "call: plan -out=tfplan"},
        {"fail-apply", "Terraform apply failed. See log: ", "call: apply -auto-approve tfplan"},
        {"fail-output", "Failed to retrieve terraform outputs. See log: ", "call: output -json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flag);
        make(row.flag);
        qv_test::LogCapture log;
        auto outcome = provision();
        // Without this the next row would fail at this row's command: `fail-init` left in place
        // would stop the `fail-plan` row at init.
        fs::remove(tmp.path / row.flag);
        ASSERT_FALSE(outcome);
        const std::string& message = outcome.error().message();
        ASSERT_TRUE(message.starts_with(row.message)) << message;
        const fs::path log_path = message.substr(row.message.size());
        EXPECT_TRUE(fs::exists(log_path)) << log_path;
        const std::string cmd = row.flag.substr(5);
        EXPECT_EQ(log.matching("Terraform " + cmd + " failed (exit Some(3)). See log: " + log_path.string()).size(), 1u);
        const std::string seen = calls();
        EXPECT_NE(seen.rfind(row.last_call + "\n"), std::string::npos);
        // Cuts the record at its last `call:` and requires the expected command at offset 0, so a
        // later call would fail the test even if the expected one is also there.
        EXPECT_EQ(seen.substr(seen.rfind("call:")).find(row.last_call + "\n"), 0u) << seen;
        fs::remove(tmp.path / "calls.log");
        fs::remove(tmp.path / "tfvars.copy");
        EXPECT_EQ(files_with_password(), std::vector<fs::path>{});
        EXPECT_TRUE(fs::exists(folder() / "main.tf"));
    }
}

TEST_F(TerraformRun, ApplyTimeLimit) {
    make("hang-apply");
    qv_test::LogCapture log;
    // The limit here is half a second, yet the error speaks of 15 minutes: the wording is fixed
    // and does not follow the value passed in.
    auto outcome = provision(std::chrono::milliseconds(500));
    ASSERT_FALSE(outcome);
    const std::string prefix =
        "Terraform apply timed out after 15 minutes. This might indicate network issues or stuck operations. Please "
        "check OpenStack dashboard manually. Partial log: ";
    EXPECT_TRUE(outcome.error().message().starts_with(prefix)) << outcome.error().message();
    EXPECT_EQ(log.matching("Terraform apply timed out after 15 minutes! Partial log: ").size(), 1u);
    EXPECT_FALSE(fs::exists(folder() / "tfplan"));
}

// At the limit terraform is interrupted, not killed: it may write its state (what it has created)
// before it ends; one that does not end within the grace is killed.
TEST_F(TerraformRun, TheLimitInterruptsTerraformAndKillsItOnlyAfterTheGrace) {
    const std::string prefix = "Terraform apply timed out after 15 minutes.";
    make("stops-cleanly-apply");
    // Limits long enough for a loaded machine's shell to set its trap first.
    auto stopped = provision(std::chrono::seconds(3));
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message().starts_with(prefix)) << stopped.error().message();
    // The script puts the new state in place with `mv` after both parts are written. Had it been
    // killed during the pause, the file would still hold the "applied" line.
    EXPECT_EQ(read_text(folder() / "terraform.tfstate"), "{\"serial\": 2,\n\"resources\": []}\n");
    fs::remove(tmp.path / "stops-cleanly-apply");

    // With this switch the script ignores INT and TERM and then becomes `sleep`. Ignored signals
    // stay ignored across exec, so neither one ends it and a kill is needed.
    make("deaf-apply");
    const auto grace = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    auto killed = provision(std::chrono::seconds(3), grace);
    ASSERT_FALSE(killed);
    EXPECT_TRUE(killed.error().message().starts_with(prefix)) << killed.error().message();
    // Three seconds of limit and 1.5 of grace give at least 4.5 before the kill; the steady clock
    // is not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3) + grace);
    const pid_t deaf = std::stoi(read_text(tmp.path / "running-apply"));
    // Signal 0 sends nothing and only looks the process up. ESRCH means that it has also been
    // reaped, since a zombie would still be found. The number is that of `sleep`, as exec keeps
    // the process id.
    EXPECT_TRUE(::kill(deaf, 0) != 0 && errno == ESRCH);
}

TEST_F(TerraformRun, EmptyPasswordFailsBeforeAnythingIsWritten) {
    cloud.password = SecretString();
    auto outcome = provision();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message().starts_with("OpenStack password is not set.")) << outcome.error().message();
    EXPECT_NE(outcome.error().message().find("VIRTUOZZO_PASSWORD"), std::string::npos);
    // The password check comes before the state folder is created, so a refused run leaves no
    // trace on disk.
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_FALSE(fs::exists(tmp.path / "calls.log"));
}

TEST_F(TerraformRun, MissingPublicKeyStopsBeforeTerraform) {
    ssh.public_key.path = tmp.path / "absent.pub";
    auto outcome = provision();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "SSH public key file not found: " + (tmp.path / "absent.pub").string());
    EXPECT_FALSE(fs::exists(tmp.path / "calls.log"));
    EXPECT_FALSE(fs::exists(folder() / "terraform.tfvars"));
}

TEST(TerraformOutput, MachinesInByteOrderOfTheirNames) {
    auto vms = tf::parse_terraform_output(R"({"all_vms": {"value": {
        "p-master-2": {"ip": "10.0.0.3", "role": "master"},
        "p-worker-0": {"ip": "10.0.0.9", "role": "worker"},
        "p-master-10": {"ip": "10.0.0.11", "role": "master"},
        "p-master-1": {"ip": "10.0.0.2", "role": "master"}}}})");
    ASSERT_TRUE(vms) << vms.error().message();
    std::vector<std::string> names;
    for (const auto& v : *vms) names.push_back(v.name);
    // The order compares characters, not numbers: "p-master-10" comes before "p-master-2" because
    // `1` sorts before `2` at the same position, and "p-master-1" comes first as the prefix of
    // "p-master-10".
    EXPECT_EQ(names, (std::vector<std::string>{"p-master-1", "p-master-10", "p-master-2", "p-worker-0"}));
    EXPECT_EQ((*vms)[1], (ProvisionedVM{"p-master-10", "10.0.0.11", VMRole::Master}));
}

TEST(TerraformOutput, Refusals) {
    // Roles match whole and in exact case. The IP is looked at before the role, so an entry that
    // is not an object at all reports a missing IP, and an IP that is a number counts as missing.
    const std::pair<std::string, std::string> rows[] = {
        {R"({"all_vms": {"value": {"a": {"ip": "10.0.0.1", "role": "Master"}}}})", "Unknown VM role: Master"},
        {R"({"all_vms": {"value": {"a": {"ip": "10.0.0.1", "role": "webmaster"}}}})", "Unknown VM role: webmaster"},
        {R"({"all_vms": {"value": {"a": {"ip": 10, "role": "master"}}}})", "Missing IP for VM: a"},
        {R"({"all_vms": {"value": {"a": {"ip": "10.0.0.1"}}}})", "Missing role for VM: a"},
        {R"({"all_vms": {"value": {"a": "10.0.0.1"}}})", "Missing IP for VM: a"},
        {R"({})", "Missing 'all_vms' output in terraform output"},
        {R"({"master_ips": {"value": []}})", "Missing 'all_vms' output in terraform output"},
        {R"({"all_vms": {}})", "Missing 'all_vms' output in terraform output"},
        {R"({"all_vms": {"sensitive": false}})", "Missing 'all_vms' output in terraform output"},
        {R"([1])", "Missing 'all_vms' output in terraform output"},
    };
    for (const auto& [text, message] : rows) {
        SCOPED_TRACE(text);
        auto vms = tf::parse_terraform_output(text);
        ASSERT_FALSE(vms);
        EXPECT_EQ(vms.error().message(), message);
    }
    auto broken = tf::parse_terraform_output("not json");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("Failed to parse terraform output JSON: "));
}

TEST(TerraformOutput, EmptyOrNonObjectValueIsNoMachines) {
    // A `value` that is null or an array counts as no machines, while a missing `value` is an
    // error in the refusals above.
    for (const char* text : {R"({"all_vms": {"value": {}}})", R"({"all_vms": {"value": null}})",
                             R"({"all_vms": {"value": ["x"]}})"}) {
        SCOPED_TRACE(text);
        auto vms = tf::parse_terraform_output(text);
        ASSERT_TRUE(vms);
        EXPECT_TRUE(vms->empty());
    }
}

TEST(VirtuozzoProvider, NameToolAndRedactedDebugText) {
    cfg::OpenStackConfig cloud;
    cloud.password = SecretString("hunter2");
    tf::VirtuozzoProvider provider("/state", cloud, cfg::VMConfig{}, cfg::SshConfig{});
    EXPECT_EQ(provider.name(), "Virtuozzo Cloud (OpenStack)");
    const auto tools = provider.required_tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "terraform");
    EXPECT_EQ(tools[0].version_args, std::vector<std::string>{"version"});
    EXPECT_EQ(tools[0].min_version, "1.12.0");
    // `get_if` returns null when the requirement holds some other way to install, so the next
    // assertion guards the dereferences.
    const auto* archive = std::get_if<installer_commons::executors::ToolRequirement::ArchiveUrl>(&tools[0].install);
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(archive->url.starts_with("https://")) << archive->url;
    EXPECT_TRUE(archive->url.ends_with("/terraform/1.12.0/terraform_1.12.0_linux_amd64.zip")) << archive->url;
    const std::string debug = provider.debug_text();
    EXPECT_TRUE(debug.starts_with("VirtuozzoProvider { work_dir: \"/state\", openstack_credentials: ")) << debug;
    EXPECT_EQ(debug.find("hunter2"), std::string::npos);
    EXPECT_NE(debug.find("[REDACTED]"), std::string::npos);
}

// The step over a context: the machines reach the run state; the wrong infrastructure and
// missing SSH settings stop it before anything runs.
TEST_F(TerraformRun, StepWritesTheMachinesIntoTheRunState) {
    vm::executors::ProvisionVmsExecutor step;
    installer_commons::context::InstallContext context;
    context.state_dir = work().string();
    cfg::Infrastructure::FullInstall full;
    full.provider_credentials.virtuozzo = cloud;
    full.vm_config = vm_config;
    context.config.infrastructure = cfg::Infrastructure{full};
    context.config.settings.ssh = ssh;
    // Both fields start filled to tell them apart afterwards: the machine list is replaced, and
    // the address stays because the outcome of this run carries none.
    context.state.vms = std::vector<ProvisionedVM>{{"old", "10.9.9.9", VMRole::Worker}};
    context.state.kube_api_address = "10.1.1.1";

    qv_test::LogCapture log;
    ASSERT_TRUE(step.execute(context)) << calls();
    ASSERT_TRUE(context.state.vms);
    EXPECT_EQ(context.state.vms->size(), 2u);
    EXPECT_EQ(context.state.kube_api_address, "10.1.1.1");
    // The capture goes on collecting through later calls of the step, so these counts have to be
    // taken before the next one.
    EXPECT_EQ(log.matching("Provisioning VMs using Virtuozzo Cloud (OpenStack)...").size(), 1u);
    EXPECT_EQ(log.matching("✓ Provisioned 2 VMs").size(), 2u);  // the step's line and the run's

    // Zero machines: success, an empty list.
    set_output(R"({"all_vms": {"value": {}}})");
    ASSERT_TRUE(step.execute(context));
    EXPECT_EQ(context.state.vms, std::vector<ProvisionedVM>{});

    // A provider error passes through unchanged and keeps the list.
    context.state.vms = std::vector<ProvisionedVM>{{"kept", "10.9.9.9", VMRole::Worker}};
    make("fail-plan");
    auto failed = step.execute(context);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("Terraform plan failed. See log: "));
    EXPECT_EQ(context.state.vms->at(0).name, "kept");

    // Clearing the record lets the last line show that neither of the two refusals below called
    // terraform.
    fs::remove(tmp.path / "calls.log");
    context.config.settings.ssh.reset();
    auto no_ssh = step.execute(context);
    ASSERT_FALSE(no_ssh);
    EXPECT_EQ(no_ssh.error().message(), "No SSH config found");
    EXPECT_EQ(log.matching("Trying to execute VM provisioning, but no SSH config found").size(), 1u);

    // The SSH settings are still missing here, yet the error is about the infrastructure, so that
    // check comes first.
    cfg::Infrastructure::K8sInstallation existing;
    context.config.infrastructure = cfg::Infrastructure{existing};
    auto wrong = step.execute(context);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "VM provisioning requires infrastructure.type == full_install");
    EXPECT_FALSE(fs::exists(tmp.path / "calls.log"));
}
