#pragma once
// Proves that every node of the cluster credentials accepts an SSH login and runs a command,
// before the long cluster installation starts. Each node is checked with the login the
// playbook will make: its own user, port and private key.
#include <chrono>

#include "executors/single_step.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

struct NodeCheckOptions {
    // The bound of one node's whole check (connect, login, command).
    std::chrono::milliseconds limit{std::chrono::seconds(10)};
};

inline constexpr std::string_view node_probe_command = "echo SSH connection successful";
inline constexpr std::string_view node_probe_answer = "SSH connection successful";

// Checks the control-plane nodes, then the workers, one at a time; every node is tried before
// the step fails with "One or more nodes failed SSH validation".
util::Status validate_nodes(context::InstallContext& context, const NodeCheckOptions& options = {});

class ValidateNodesExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Validate node connectivity";
    static constexpr std::string_view step_id = "validate_node_connectivity";
    static constexpr std::uint64_t estimate_seconds = 60;

    explicit ValidateNodesExecutor(NodeCheckOptions options = {})
        : SingleStepExecutor(display_name, step_id), options_(options) {}

    util::Status execute(context::InstallContext& context) override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // Over the infrastructure section.
    std::string input_fingerprint(const context::InstallContext& context) const override;

private:
    NodeCheckOptions options_;
};

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
