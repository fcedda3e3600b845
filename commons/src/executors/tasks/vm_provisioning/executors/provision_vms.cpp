#include "executors/tasks/vm_provisioning/executors/provision_vms.h"

#include <variant>

#include "config/validation/ssh_settings.h"
#include "executors/input_encoding.h"
#include "executors/not_available.h"
#include "util/log.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::vm_provisioning::executors::provision_vms")

using config::ConfigValidationError;

util::Status ProvisionVmsExecutor::execute(context::InstallContext&) {
    return util::fail(not_available_yet(display_name));
}

std::optional<ValidationErrors> ProvisionVmsExecutor::validate(const context::InstallContext& context) const {
    const auto& ssh = context.config.settings.ssh;
    if (!ssh) return ValidationErrors{ConfigValidationError::MissedSshConfig{}};
    auto field_errors = config::validation::validate_ssh_config(*ssh);
    if (!field_errors.is_empty()) return config::validation::ssh_config_errors(field_errors, ssh->private_key.path);

    const auto& infrastructure = context.config.infrastructure;
    const auto* full = infrastructure ? std::get_if<config::Infrastructure::FullInstall>(&infrastructure->variant)
                                      : nullptr;
    if (!full) {
        QV_ERROR("Trying to execute VM provisioning, but infrastructure.type is not `full_install`");
        return ValidationErrors{ConfigValidationError::MissedVmProvisioningConfig{}};
    }
    if (full->provider_credentials.virtuozzo.password.empty())
        return ValidationErrors{ConfigValidationError::MissedCloudPassword{}};
    return std::nullopt;
}

std::string ProvisionVmsExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure_and_ssh(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
