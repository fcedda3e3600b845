/*
 * Creates the virtual machines through a cloud provider object and stores what it reports in the
 * run state. Validation covers the settings that execution reads, and execution repeats the
 * presence checks before it dereferences them. The fingerprint is taken over the same two
 * configuration sections, infrastructure and SSH.
 */
#include "executors/tasks/vm_provisioning/executors/provision_vms.h"

#include <memory>
#include <variant>

#include "config/validation/ssh_settings.h"
#include "executors/input_encoding.h"
#include "executors/tasks/vm_provisioning/providers/virtuozzo/virtuozzo.h"
#include "util/log.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::vm_provisioning::executors::provision_vms")

using config::ConfigValidationError;

util::Status ProvisionVmsExecutor::execute(context::InstallContext& context) {
    const auto& infrastructure = context.config.infrastructure;
    // The pointer is null both when the section is absent and when it holds another kind of
    // infrastructure, so one test covers both cases.
    const auto* full = infrastructure ? std::get_if<config::Infrastructure::FullInstall>(&infrastructure->variant)
                                      : nullptr;
    if (!full) {
        QV_ERROR("Trying to execute VM provisioning, but infrastructure.type is not `full_install`");
        return util::fail("VM provisioning requires infrastructure.type == full_install");
    }
    const auto& ssh = context.config.settings.ssh;
    if (!ssh) {
        QV_ERROR("Trying to execute VM provisioning, but no SSH config found");
        return util::fail("No SSH config found");
    }

    // Held through the base interface, so the steps below depend only on name() and provision().
    std::unique_ptr<providers::VmProvider> provider = std::make_unique<providers::virtuozzo::VirtuozzoProvider>(
        context.state_dir, full->provider_credentials.virtuozzo, full->vm_config, *ssh);
    QV_INFO("Provisioning VMs using {}...", provider->name());
    // A provisioning error returns here, before any field of the run state is changed.
    auto outcome = QV_TRY(provider->provision());
    QV_INFO("✓ Provisioned {} VMs", outcome.vms.size());

    // This field and the next are written only when the outcome carries them; otherwise the state
    // keeps what it already held.
    if (outcome.kube_api_address) context.state.kube_api_address = std::move(outcome.kube_api_address);
    if (outcome.rke2_cloud_init_enabled) context.state.rke2_cloud_init_enabled = outcome.rke2_cloud_init_enabled;
    // The list is moved out last, after its size has been logged, and replaces any earlier list as
    // a whole.
    context.state.vms = std::move(outcome.vms);
    return {};
}

std::optional<ValidationErrors> ProvisionVmsExecutor::validate(const context::InstallContext& context) const {
    const auto& ssh = context.config.settings.ssh;
    // Presence has to be settled first, because the field checks below dereference the settings.
    if (!ssh) return ValidationErrors{ConfigValidationError::MissedSshConfig{}};
    auto field_errors = config::validation::validate_ssh_config(*ssh);
    // Field errors end validation here, so infrastructure problems are reported only once the SSH
    // settings pass.
    if (!field_errors.is_empty()) return config::validation::ssh_config_errors(field_errors, ssh->private_key.path);

    const auto& infrastructure = context.config.infrastructure;
    const auto* full = infrastructure ? std::get_if<config::Infrastructure::FullInstall>(&infrastructure->variant)
                                      : nullptr;
    if (!full) {
        QV_ERROR("Trying to execute VM provisioning, but infrastructure.type is not `full_install`");
        return ValidationErrors{ConfigValidationError::MissedVmProvisioningConfig{}};
    }
    // Reached only with a full install, so the pointer is valid; only an empty password is caught,
    // and a wrong one would not be noticed here.
    if (full->provider_credentials.virtuozzo.password.empty())
        return ValidationErrors{ConfigValidationError::MissedCloudPassword{}};
    return std::nullopt;
}

std::string ProvisionVmsExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure_and_ssh(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
