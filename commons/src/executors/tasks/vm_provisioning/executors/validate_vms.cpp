#include "executors/tasks/vm_provisioning/executors/validate_vms.h"

#include <variant>

#include "executors/input_encoding.h"
#include "executors/not_available.h"
#include "util/log.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::vm_provisioning::executors::validate_vms")

util::Status ValidateVmsExecutor::execute(context::InstallContext&) {
    return util::fail(not_available_yet(display_name));
}

std::uint64_t ValidateVmsExecutor::estimated_seconds(const context::InstallContext& context) const {
    const auto& infrastructure = context.config.infrastructure;
    if (infrastructure) {
        if (const auto* full = std::get_if<config::Infrastructure::FullInstall>(&infrastructure->variant))
            return seconds_per_machine * (full->vm_config.master_count + full->vm_config.worker_count);
    }
    return seconds_per_machine;
}

std::optional<ValidationErrors> ValidateVmsExecutor::validate(const context::InstallContext& context) const {
    if (context.config.settings.ssh) return std::nullopt;
    QV_ERROR("No SSH settings found 2");
    return ValidationErrors{config::ConfigValidationError::MissedSshConfig{}};
}

std::string ValidateVmsExecutor::input_fingerprint(const context::InstallContext& context) const {
    const auto& ssh = context.config.settings.ssh;
    FingerprintEncoder buffer;
    buffer.tag(ssh.has_value());
    if (ssh) encode_ssh_config(*ssh, buffer);
    return installer_commons::executors::input_fingerprint(buffer.take());
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
