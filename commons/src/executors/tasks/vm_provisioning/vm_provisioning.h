#pragma once
// The `vm` step: creates the virtual machines of a `full_install` infrastructure and waits
// until they answer over SSH. Omitted once the run state holds the machines.
#include <vector>

#include "executors/executor.h"

namespace installer_commons::executors::tasks::vm_provisioning {

class VmProvisioningExecutor final : public installer_commons::executors::Executor {
public:
    static constexpr std::string_view display_name = "Provision Virtual Machines";
    static constexpr std::string_view step_id = "vm";

    // Provision Virtual Machines, then Validate provisioned VMs.
    VmProvisioningExecutor();
    explicit VmProvisioningExecutor(std::vector<ExecutorPtr> children) : children_(std::move(children)) {}

    std::string_view name() const override { return display_name; }
    std::string id() const override { return std::string(step_id); }
    // A `full_install` infrastructure and no machines in the run state yet.
    bool enabled(const context::InstallContext& context) const override;
    util::Status execute(context::InstallContext& context) override;
    std::vector<ToolRequirement> required_tools() const override;
    std::uint64_t estimated_seconds(const context::InstallContext& context) const override;
    std::vector<ExecutorStep> steps(const context::InstallContext& context) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // Over the infrastructure section and the SSH settings.
    std::string input_fingerprint(const context::InstallContext& context) const override;

    const std::vector<ExecutorPtr>& children() const { return children_; }

private:
    std::vector<ExecutorPtr> children_;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning
