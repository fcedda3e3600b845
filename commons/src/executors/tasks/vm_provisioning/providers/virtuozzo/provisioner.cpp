/*
 * Drives the terraform program through init, plan, apply and output, and turns the JSON printed by
 * the last command into a ProvisionOutcome. terraform_provision prepares the folder, puts a
 * RunCleanup guard over it, writes the configuration and then starts the four commands through one
 * lambda, so that they share the folder, the log and the stop settings. The order is fixed: plan
 * reads the variables file and writes tfplan, apply consumes tfplan, and output reads the state
 * that apply left. parse_terraform_output works on its text argument alone and needs no terraform
 * run.
 */
#include "executors/tasks/vm_provisioning/providers/virtuozzo/provisioner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "executors/tasks/product/models/helm_client.h"
#include "executors/tasks/vm_provisioning/providers/virtuozzo/terraform_files.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/child_watchdog.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo {

QV_LOG_TARGET("installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo::provisioner")

namespace fs = std::filesystem;

namespace {

// Copies the text at once, because a later strerror call may overwrite the buffer it returns.
std::string errno_text(int error) { return std::strerror(error); }

// Six random lower-case letters and digits.
std::string random_suffix() {
    // The 36 characters are indexed by a byte modulo 36: byte 200 leaves 20 and gives 'u'. Six of
    // them allow about 2.2 billion names.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    // RAND_bytes reports success with 1; on any other result the buffer may hold no random data,
    // so the process ends rather than use it.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    std::string out;
    for (unsigned char b : bytes) out += alphabet[b % alphabet.size()];
    return out;
}

// The Terraform folder: created owner-only when absent; an existing one must be a directory
// of ours (not a link) and is made owner-only again.
util::Status prepare_terraform_folder(const fs::path& dir) {
    // Creates the last path component alone; the parent must exist, which terraform_provision sees
    // to beforehand. EEXIST is also the answer for a file or a link of that name, hence the checks
    // below.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return util::fail(errno_text(errno));
    // lstat looks at the entry itself, so a link to a directory fails the S_ISDIR test instead of
    // being followed.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return util::fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return util::fail(dir.string() + " exists and is not a directory");
    // Tested before the mode is changed: a process running as root could chmod a folder of another
    // user, so a successful chmod proves no ownership.
    if (st.st_uid != ::geteuid()) return util::fail(dir.string() + " belongs to another user");
    // The mask 07777 takes in the set-id and sticky bits, so a mode such as 02700 is reset as well
    // as 0755. A folder already at 0700 is left untouched.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return util::fail(errno_text(errno));
    return {};
}

// Removes a file if it is there; the error text when it is there and cannot be removed.
std::optional<std::string> remove_if_present(const fs::path& path) {
    // errno is read just when unlink has failed, because || stops at a success. An absent file
    // counts as removed, which lets the callers repeat the removal freely.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return errno_text(errno);
}

// A failed removal is logged and not returned, so it cannot replace the result of the run itself.
void remove_tfvars(const fs::path& path) {
    if (auto error = remove_if_present(path))
        QV_WARN("Failed to remove terraform.tfvars: {}. Please delete it manually: {}", *error, path.string());
}

// The files of a run that hold the cloud password: the variables file and the saved plan.
constexpr const char* secret_files[] = {"terraform.tfvars", "tfplan"};

// The two removals are independent: tfplan is tried even when the variables file could not be
// deleted.
void remove_secret_files(const fs::path& dir) {
    remove_tfvars(dir / "terraform.tfvars");
    if (auto error = remove_if_present(dir / "tfplan"))
        QV_WARN("Failed to remove the saved Terraform plan: {}. Please delete it manually: {}", *error,
                (dir / "tfplan").string());
}

// Once the folder is prepared: the variables file and the saved plan (both hold the cloud
// password) that a killed run may have left are removed, and these two files are removed on every
// way out of this run, by the child watchdog too (once terraform has ended) if the installer is
// killed; the folder with the state stays.
class RunCleanup {
public:
    // Construct it after prepare_terraform_folder has succeeded, so that the removals happen in a
    // folder whose type and owner were checked. The files are registered with the watchdog before
    // this run writes either of them, which leaves no moment when one exists unregistered.
    explicit RunCleanup(fs::path dir) : dir_(std::move(dir)) {
        remove_secret_files(dir_);
        for (const char* file : secret_files) util::child_watchdog::remove_file_at_exit(dir_ / file);
    }
    // A copy would delete the files in its own destructor while the run still needs them.
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;
    // Deletes first and withdraws the registration afterwards; in the reverse order, a kill
    // between the two steps would leave the password on disk with nobody set to remove it.
    ~RunCleanup() {
        remove_secret_files(dir_);
        for (const char* file : secret_files) util::child_watchdog::keep_at_exit(dir_ / file);
    }

private:
    fs::path dir_;
};

// One terraform call. `cmd` serves the messages and `args` is what the program receives, so the
// subcommand stands in both: {"plan", {"plan", "-out=tfplan"}}.
struct CommandSpec {
    std::string_view cmd;  // "init", "plan", "apply", "output"
    std::vector<std::string> args;
    // When true, standard output comes back in the ChildOutput and standard error is appended to
    // the log after the command has ended.
    bool capture_stdout = false;
    // Empty for init, plan and output; the apply sets it.
    std::optional<std::chrono::milliseconds> limit;
};

// Exit code 1 reads "Some(1)"; a result that carries no exit code reads "None".
std::string exit_code_text(const util::ChildOutput& output) {
    return output.exit_code ? "Some(" + std::to_string(*output.exit_code) + ")" : "None";
}

}  // namespace

// A document without all_vms or its value is a failure, while a value that names no machines is a
// success with an empty list. The first bad machine fails the whole call, and the machines read
// before it are dropped.
util::Result<std::vector<context::ProvisionedVM>> parse_terraform_output(std::string_view stdout_bytes) {
    const std::string text = util::to_utf8_lossy(stdout_bytes);
    nlohmann::json document;
    try {
        // The exception is turned into a Result here, so callers need handle just one kind of
        // failure.
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return util::fail(std::string("Failed to parse terraform output JSON: ") + e.what());
    }
    // One message for the different wrong shapes. An empty object is among them: terraform prints
    // {} when its state holds no outputs.
    const auto missing = [] { return util::fail("Missing 'all_vms' output in terraform output"); };
    if (!document.is_object() || document.empty()) return missing();
    const auto all = document.find("all_vms");
    if (all == document.end() || !all->is_object() || all->empty()) return missing();
    const auto value = all->find("value");
    if (value == all->end()) return missing();

    std::vector<context::ProvisionedVM> vms;
    // A null or other non-object value ends here with no machines and no error.
    if (!value->is_object()) return vms;
    // nlohmann's object is a std::map over std::string: members in byte order of their names.
    for (const auto& [name, body] : value->items()) {
        // Gives null when the body is no object, the key is absent or the value is not a string,
        // so a JSON null for "ip" is reported as a missing IP. An empty string passes. The pointer
        // leads into `document` and is valid as long as that lives.
        const auto field = [&](const char* key) -> const nlohmann::json* {
            if (!body.is_object()) return nullptr;
            auto it = body.find(key);
            return it != body.end() && it->is_string() ? &*it : nullptr;
        };
        const auto* ip = field("ip");
        if (!ip) return util::fail("Missing IP for VM: " + name);
        const auto* role = field("role");
        if (!role) return util::fail("Missing role for VM: " + name);
        const auto& role_text = role->get_ref<const std::string&>();
        context::VMRole parsed;
        // The match is exact and case-sensitive: "Master" is refused as unknown. These words must
        // stay equal to the roles set in main_tf.
        if (role_text == "master") parsed = context::VMRole::Master;
        else if (role_text == "worker") parsed = context::VMRole::Worker;
        else return util::fail("Unknown VM role: " + role_text);
        vms.push_back(context::ProvisionedVM{name, ip->get<std::string>(), parsed});
    }
    return vms;
}

// Stops at the first step that fails and returns its text. Nothing here destroys machines: after a
// failed apply they stay on the cloud, recorded in the kept state as far as terraform wrote it.
util::Result<ProvisionOutcome> terraform_provision(const TerraformInputs& in) {
    QV_INFO("Starting Terraform VM provisioning...");
    // Checked before the file system is touched, so a missing password leaves no folder or log
    // behind.
    if (in.cloud.password.empty())
        return util::fail(
            "OpenStack password is not set. Set it in the environment variable VIRTUOZZO_PASSWORD before starting "
            "the installer.");

    const fs::path& work = in.work_dir;
    std::error_code ec;
    // Also creates missing parents, and an existing directory is no error.
    fs::create_directories(work, ec);
    if (ec) return util::fail("Failed to create terraform working directory: " + ec.message());
    const fs::path run_dir = work / terraform_folder_name;
    if (auto prepared = prepare_terraform_folder(run_dir); !prepared)
        return util::fail("Failed to create terraform run directory: " + prepared.error().message());
    // Must be a named local: it lives until the function returns and so covers the early returns
    // below.
    RunCleanup cleanup(run_dir);

    // The folder is the same for each run, so the random part is what tells the logs of different
    // runs apart.
    const std::string run_id = "terraform-work-" + random_suffix();
    const fs::path log_path = work / ("terraform-" + run_id + ".log");
    auto log_file = util::OutputFile::create(log_path);
    if (!log_file) return util::fail("Failed to create terraform log file: " + log_file.error());
    QV_INFO("Terraform working directory: {}", run_dir.string());
    QV_INFO("Terraform logs: {}", log_path.string());

    // Rewritten on each run, so a kept folder gets the texts built into this program and edits
    // made there by hand are lost.
    const std::pair<const char*, std::string_view> fixed_files[] = {
        {"main.tf", main_tf}, {"variables.tf", variables_tf}, {"outputs.tf", outputs_tf}};
    for (const auto& [file, text] : fixed_files) {
        if (auto written = util::write_file_atomically(run_dir / file, text, util::FileMode::umask_default); !written)
            return util::fail(std::string("Failed to write ") + file + ": " + written.error().message());
    }

    // Read before the variables file is written, so an unreadable key ends the run with no
    // password on disk.
    const std::string public_key = QV_TRY(read_public_key_text(in.ssh.public_key.path.string()));
    {
        // The write result is held until the text has been wiped, so the copy in memory goes on
        // failure too.
        std::string tfvars = format_tfvars(in.cloud, in.vm, public_key);
        auto written = util::write_file_atomically(run_dir / "terraform.tfvars", tfvars, util::FileMode::owner_only);
        util::wipe(tfvars);
        if (!written) return util::fail("Failed to write terraform.tfvars: " + written.error().message());
    }

    QV_INFO("OpenStack Configuration:");
    QV_INFO("  auth_url: {}", in.cloud.auth_url);
    QV_INFO("  username: {}", in.cloud.username);
    // A fixed mask: not even the length of the password shows in the log.
    QV_INFO("  password: ********");
    QV_INFO("  domain_name: {}", in.cloud.domain_name);
    QV_INFO("  tenant_name: {}", in.cloud.tenant_name);
    QV_INFO("  network_name: {}", in.cloud.network_name);
    QV_INFO("  network_uuid: {}", in.cloud.network_uuid.to_string());
    QV_INFO("  image_uuid: {}", in.cloud.image_uuid.to_string());
    QV_INFO("VM Configuration:");
    QV_INFO("  master_count: {}", in.vm.master_count);
    QV_INFO("  worker_count: {}", in.vm.worker_count);
    QV_INFO("  master_flavor: {}", in.vm.master_flavor);
    QV_INFO("  worker_flavor: {}", in.vm.worker_flavor);
    QV_INFO("✓ Terraform configuration files created");

    // Looked up once. When it is absent, the lambda reports it at its first use, as a failure to
    // execute init.
    const auto program = product::models::find_executable("terraform");
    // An error means that the command could not be started or was stopped at its limit. A command
    // that ran and exited non-zero comes back as a value, so callers must also test success().
    const auto run = [&](const CommandSpec& spec) -> util::Result<util::ChildOutput> {
        const std::string cmd(spec.cmd);
        if (!program) return util::fail("Failed to execute terraform " + cmd + ": terraform was not found on PATH");
        util::ChildCommand command;
        command.program = program->string();
        command.args = spec.args;
        command.time_limit = spec.limit;
        // Interrupted, terraform stops cleanly and writes what it has done into its state.
        command.stop_signal = SIGINT;
        command.stop_grace = in.stop_grace;
        // Terraform resolves relative names here, so "-out=tfplan" lands in the folder that
        // RunCleanup watches.
        command.working_directory = run_dir;
        // Both streams into the log, except the output's standard output, which is the answer.
        if (!spec.capture_stdout) command.output_fd = log_file->fd();
        auto output = util::run_child(command);
        if (!output) {
            switch (output.error().kind) {
                // Worded for the apply, the one command given a limit.
                case util::ChildError::Kind::TimedOut:
                    QV_ERROR("Terraform apply timed out after 15 minutes! Partial log: {}", log_path.string());
                    return util::fail(
                        "Terraform apply timed out after 15 minutes. This might indicate network issues or stuck "
                        "operations. Please check OpenStack dashboard manually. Partial log: " +
                        log_path.string());
                case util::ChildError::Kind::OutputHandle:
                    return util::fail("Failed to clone log handle for " + cmd + " stdout: " + output.error().system_text);
                case util::ChildError::Kind::Start:
                    break;
            }
            return util::fail("Failed to execute terraform " + cmd + ": " + output.error().system_text);
        }
        if (spec.capture_stdout && !output->stderr_bytes.empty()) {
            const std::string& bytes = output->stderr_bytes;
            // write may take part of the data: of 5000 bytes, a first call that takes 4096 leaves
            // 904 for the next round. An interrupted call is repeated; another failure costs log
            // text but not the captured answer.
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::write(log_file->fd(), bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    QV_WARN("Failed to write the output's standard error into {}: {}", log_path.string(), errno_text(errno));
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        }
        return std::move(*output);
    };
    // Logs and does not return; the caller builds the error itself.
    const auto failed = [&](std::string_view cmd, const util::ChildOutput& output) {
        QV_ERROR("Terraform {} failed (exit {}). See log: {}", cmd, exit_code_text(output), log_path.string());
    };

    QV_INFO("Running 'terraform init'...");
    // Comes first because plan needs the providers that init installs in the folder.
    auto init = QV_TRY(run({"init", {"init"}}));
    if (!init.success()) {
        failed("init", init);
        return util::fail("Terraform init failed. See log: " + log_path.string());
    }
    QV_INFO("✓ Terraform initialized");

    QV_INFO("Running 'terraform plan'...");
    // Kept in a variable instead of going through QV_TRY, which would return before the variables
    // file is removed. The saved plan carries the variable values, so apply does not need that
    // file.
    auto plan = run({"plan", {"plan", "-out=tfplan"}});
    remove_tfvars(run_dir / "terraform.tfvars");
    if (!plan) return util::fail(std::move(plan.error()));
    if (!plan->success()) {
        failed("plan", *plan);
        return util::fail("Terraform plan failed. See log: " + log_path.string());
    }
    QV_INFO("✓ Terraform plan created");

    QV_INFO("Running 'terraform apply' (this may take up to 15 minutes)...");
    auto apply = run({"apply", {"apply", "-auto-approve", "tfplan"}, false, in.apply_limit});
    // Done before the result is examined, so the plan also goes after a failed or timed-out apply;
    // a rerun makes a new one.
    if (auto error = remove_if_present(run_dir / "tfplan"))
        QV_WARN("Failed to remove the saved Terraform plan: {}. Please delete it manually: {}", *error,
                (run_dir / "tfplan").string());
    if (!apply) return util::fail(std::move(apply.error()));
    if (!apply->success()) {
        failed("apply", *apply);
        return util::fail("Terraform apply failed. See log: " + log_path.string());
    }
    QV_INFO("✓ Terraform apply completed successfully");

    QV_INFO("Retrieving provisioned VM information...");
    // Reads the state and needs no variables. Standard output is captured apart from standard
    // error because the parser takes the whole text as one JSON document.
    auto output = QV_TRY(run({"output", {"output", "-json"}, true}));
    if (!output.success()) {
        failed("output", output);
        return util::fail("Failed to retrieve terraform outputs. See log: " + log_path.string());
    }
    auto vms = QV_TRY(parse_terraform_output(output.stdout_bytes));

    QV_INFO("✓ Provisioned {} VMs:", vms.size());
    for (const auto& vm : vms) QV_INFO("  - {} ({}): {}", vm.name, vm.ip_address, context::vm_role_text(vm.role));
    QV_INFO("✓ Terraform VM provisioning completed successfully!");
    // This provider reports neither an API address nor a cloud-init setting, so both stay unset.
    return ProvisionOutcome{std::move(vms), std::nullopt, std::nullopt};
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo
