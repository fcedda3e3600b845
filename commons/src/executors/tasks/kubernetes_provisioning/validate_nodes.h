#pragma once
// Proves that every node of the cluster credentials accepts the installation's SSH key and runs
// a command, before the long cluster installation starts.
#include "executors/executor.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

class ValidateNodesExecutor final : public installer_commons::executors::Executor {
public:
    static constexpr std::string_view display_name = "Validate node connectivity";
    static constexpr std::string_view step_id = "validate_node_connectivity";
    static constexpr std::uint64_t estimate_seconds = 60;

    std::string_view name() const override { return display_name; }
    std::string id() const override { return std::string(step_id); }
    bool enabled(const context::InstallContext&) const override { return true; }
    util::Status execute(context::InstallContext& context) override;
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    std::vector<ExecutorStep> steps(const context::InstallContext& context) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<ValidationErrors> validate(const context::InstallContext&) const override { return std::nullopt; }
    // Over the infrastructure section.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
