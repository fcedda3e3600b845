#pragma once
// Waits until every provisioned virtual machine accepts an SSH login and runs a command.
#include "executors/single_step.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

class ValidateVmsExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Validate provisioned VMs";
    static constexpr std::string_view step_id = "validate_provisioned_vms";
    // Expected seconds per planned machine.
    static constexpr std::uint64_t seconds_per_machine = 15;

    ValidateVmsExecutor() : SingleStepExecutor(display_name, step_id) {}

    util::Status execute(context::InstallContext& context) override;
    // 15 seconds per planned machine of a `full_install` infrastructure, else 15.
    std::uint64_t estimated_seconds(const context::InstallContext& context) const override;
    // MissedSshConfig without SSH settings.
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // Over the SSH settings alone.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
