#pragma once
// Creates the cluster's virtual machines on the configured cloud and records them in the run
// state (`vms`), for the steps that gather the nodes' access and validate them.
#include "executors/single_step.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

class ProvisionVmsExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Provision Virtual Machines";
    static constexpr std::string_view step_id = "provision_virtual_machines";
    static constexpr std::uint64_t estimate_seconds = 300;

    ProvisionVmsExecutor() : SingleStepExecutor(display_name, step_id) {}

    util::Status execute(context::InstallContext& context) override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // The first failing pre-check: SSH settings missing, SSH settings invalid, no
    // `full_install` infrastructure, no cloud password.
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // Over the infrastructure section and the SSH settings.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
