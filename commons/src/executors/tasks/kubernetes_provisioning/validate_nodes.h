#pragma once
// Proves that every node of the cluster credentials accepts the installation's SSH key and runs
// a command, before the long cluster installation starts.
#include "executors/single_step.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

class ValidateNodesExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Validate node connectivity";
    static constexpr std::string_view step_id = "validate_node_connectivity";
    static constexpr std::uint64_t estimate_seconds = 60;

    ValidateNodesExecutor() : SingleStepExecutor(display_name, step_id) {}

    util::Status execute(context::InstallContext& context) override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // Over the infrastructure section.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
