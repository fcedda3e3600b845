#pragma once
// The `vm` step: creates the virtual machines of a `full_install` infrastructure and waits
// until they answer over SSH. Omitted once the run state holds the machines.
#include <vector>

#include "executors/combinators/composite.h"

namespace installer_commons::executors::tasks::vm_provisioning {

class VmProvisioningExecutor final : public installer_commons::executors::combinators::SequenceExecutor {
public:
    static constexpr std::string_view display_name = "Provision Virtual Machines";
    static constexpr std::string_view step_id = "vm";

    // Provision Virtual Machines, then Validate provisioned VMs.
    VmProvisioningExecutor();
    explicit VmProvisioningExecutor(std::vector<ExecutorPtr> children) : SequenceExecutor(std::move(children)) {}

    std::string_view name() const override { return display_name; }
    std::string id() const override { return std::string(step_id); }
    // A `full_install` infrastructure and no machines in the run state yet.
    bool enabled(const context::InstallContext& context) const override;
    // Over the infrastructure section and the SSH settings.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning
