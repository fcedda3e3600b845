#pragma once
// Waits until every provisioned virtual machine accepts an SSH login and runs a command: up to
// ten attempts per machine with growing pauses between them.
#include <chrono>
#include <cstdint>
#include <functional>

#include "executors/single_step.h"

namespace installer_commons::executors::tasks::vm_provisioning::executors {

struct VmValidationOptions {
    std::uint16_t port = 22;
    // The bound of one attempt (connect, login, command).
    std::chrono::milliseconds attempt_limit{std::chrono::seconds(10)};
    // Waits between two attempts; sleeps the calling thread when empty.
    std::function<void(std::chrono::seconds)> pause;
};

inline constexpr std::uint32_t vm_max_attempts = 10;

util::Status validate_vms(context::InstallContext& context, const VmValidationOptions& options = {});

class ValidateVmsExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Validate provisioned VMs";
    static constexpr std::string_view step_id = "validate_provisioned_vms";
    // Expected seconds per planned machine.
    static constexpr std::uint64_t seconds_per_machine = 15;

    explicit ValidateVmsExecutor(VmValidationOptions options = {})
        : SingleStepExecutor(display_name, step_id), options_(std::move(options)) {}

    util::Status execute(context::InstallContext& context) override;
    // 15 seconds per planned machine of a `full_install` infrastructure, else 15.
    std::uint64_t estimated_seconds(const context::InstallContext& context) const override;
    // MissedSshConfig without SSH settings.
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // Over the SSH settings alone.
    std::string input_fingerprint(const context::InstallContext& context) const override;

private:
    VmValidationOptions options_;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning::executors
