/*
 * Waits until each provisioned machine answers a trivial command over SSH. Machines are tried one
 * after another, each with a limited number of attempts and growing pauses between them, and
 * failures are gathered so that one bad machine does not hide the state of the rest. The step
 * needs the machine list and the SSH manager to be in the context already. The time estimate grows
 * with the configured machine count, and the fingerprint covers the SSH settings alone.
 */
#include "executors/tasks/vm_provisioning/executors/validate_vms.h"

#include <thread>
#include <variant>
#include <vector>

#include "executors/input_encoding.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::vm_provisioning::executors::validate_vms")

namespace {

namespace ssh = installer::utils::ssh;
using Clock = std::chrono::steady_clock;

// Only the exit status is judged; the echoed text is never compared.
constexpr std::string_view probe_command = "echo SSH connection successful";
// Pauses double from the first to the longest: 5, 10, 20, 40, then 60 seconds, since 80 is capped.
constexpr std::chrono::seconds first_pause{5};
constexpr std::chrono::seconds longest_pause{60};

// The cast truncates, so a limit of 1500 ms is shown as "1s".
std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// One attempt on one machine: true when it answered with exit status 0.
bool attempt(const ssh::SshManager& manager, const context::ProvisionedVM& vm, std::uint32_t number,
             const VmValidationOptions& options) {
    const std::string count = std::to_string(number) + "/" + std::to_string(vm_max_attempts);
    QV_INFO("  Attempt {} - connecting to {}...", count, vm.ip_address);
    ssh::CallLimits limits;
    // The deadline is an absolute time on the steady clock, so changes to the system time do not
    // stretch or shorten an attempt. It is set afresh for each attempt.
    limits.deadline = Clock::now() + options.attempt_limit;
    auto output = manager.run_remote_command(vm.ip_address, options.port, std::string(probe_command), &limits);
    // The call reports through limits whether it hit the deadline. The second test also counts as
    // a timeout an error that came back after the deadline without that mark; a result that
    // arrives late but unmarked is still judged by its exit status.
    if (limits.hit == ssh::CallLimits::Hit::deadline || (!output && Clock::now() >= *limits.deadline)) {
        QV_WARN("  ✗ SSH attempt timed out after {} (attempt {})", whole_seconds(options.attempt_limit), count);
        return false;
    }
    if (!output) {
        QV_WARN("  ✗ SSH error (attempt {}): {}", count, output.error().display());
        return false;
    }
    if (output->exit_status != 0u) {
        // The remote error output may hold any bytes, so it is made valid UTF-8 before it is
        // trimmed and logged.
        const auto text = util::to_utf8_lossy(output->stderr_bytes);
        QV_WARN("  ✗ Connection failed (attempt {}): {}", count, util::trim_unicode_whitespace(text));
        return false;
    }
    QV_INFO("✓ {} is accessible via SSH", vm.name);
    return true;
}

}  // namespace

util::Status validate_vms(context::InstallContext& context, const VmValidationOptions& options) {
    QV_INFO("Validating SSH connectivity to provisioned VMs...");
    // The list is optional: absent means no provisioning result was recorded, while an empty one
    // means a result without machines. Both fail, as the loop below would otherwise report success
    // having checked nothing.
    if (!context.state.vms) return util::fail("Missing provisioned VMs in context");
    const auto& vms = *context.state.vms;
    if (vms.empty()) return util::fail("No VMs were provisioned");
    if (!context.config.settings.ssh || !context.ssh_manager) return util::fail("Missing SSH settings in context");
    const auto& manager = *context.ssh_manager;
    // A caller may supply its own pause function; the default blocks the calling thread.
    const auto pause = options.pause ? options.pause : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };

    QV_INFO("VMs are booting and initializing. This may take several minutes...");
    QV_INFO("Waiting for all {} VMs to become accessible via SSH", vms.size());
    std::vector<std::string> failures;
    for (const auto& vm : vms) {
        QV_INFO("Validating SSH connectivity to {} ({})", vm.name, vm.ip_address);
        // Reset for each machine, so a slow one does not lengthen the first pause of the next.
        std::chrono::seconds wait = first_pause;
        bool passed = false;
        for (std::uint32_t number = 1; number <= vm_max_attempts && !passed; ++number) {
            passed = attempt(manager, vm, number, options);
            // Leaving here after the last attempt avoids a pause that no retry would follow.
            if (passed || number == vm_max_attempts) break;
            QV_INFO("  Waiting {}s before next retry...", wait.count());
            pause(wait);
            wait = std::min(wait * 2, longest_pause);
        }
        if (passed) continue;
        const std::string error = "Failed to establish SSH connection to " + vm.name + " (" + vm.ip_address +
                                  ") after " + std::to_string(vm_max_attempts) +
                                  " attempts. VM may still be booting or SSH service is not available.";
        QV_ERROR("Validation failed for {}: {}", vm.name, error);
        // Recorded without returning, so the remaining machines are still tried and the final
        // error can give the full count.
        failures.push_back(vm.name + ": " + error);
    }
    if (failures.empty()) {
        QV_INFO("✓ All provisioned VMs are accessible and ready!");
        return {};
    }
    QV_ERROR("SSH validation failed for {} VM(s):", failures.size());
    for (const auto& entry : failures) QV_ERROR("  - {}", entry);
    return util::fail("SSH validation failed for " + std::to_string(failures.size()) +
                      " VM(s). Check the logs above for details.");
}

util::Status ValidateVmsExecutor::execute(context::InstallContext& context) { return validate_vms(context, options_); }

std::uint64_t ValidateVmsExecutor::estimated_seconds(const context::InstallContext& context) const {
    const auto& infrastructure = context.config.infrastructure;
    if (infrastructure) {
        // Three masters and two workers give five times the time allowed per machine.
        if (const auto* full = std::get_if<config::Infrastructure::FullInstall>(&infrastructure->variant))
            return seconds_per_machine * (full->vm_config.master_count + full->vm_config.worker_count);
    }
    // Without a full install the machine count is unknown, so the estimate is that for one
    // machine.
    return seconds_per_machine;
}

// Checks only that the settings exist; the machine list is checked during execution.
std::optional<ValidationErrors> ValidateVmsExecutor::validate(const context::InstallContext& context) const {
    if (context.config.settings.ssh) return std::nullopt;
    QV_ERROR("No SSH settings found 2");
    return ValidationErrors{config::ConfigValidationError::MissedSshConfig{}};
}

std::string ValidateVmsExecutor::input_fingerprint(const context::InstallContext& context) const {
    const auto& ssh = context.config.settings.ssh;
    FingerprintEncoder buffer;
    // The presence flag is encoded first, so absent settings still contribute to the fingerprint
    // and the optional is read only when it is set.
    buffer.tag(ssh.has_value());
    if (ssh) encode_ssh_config(*ssh, buffer);
    return installer_commons::executors::input_fingerprint(buffer.take());
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
