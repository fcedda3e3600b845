#pragma once
// Gathers the cluster's node access (`credentials` of the run state): from the provisioned
// virtual machines when the run state holds them, else from the configured node lists of a
// `k8s_installation` infrastructure, combined with the installation's SSH settings.
#include "executors/single_step.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

class CreateClusterSettingsExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Gather cluster credentials";
    static constexpr std::string_view step_id = "gather_cluster_credentials";
    static constexpr std::uint64_t estimate_seconds = 900;

    CreateClusterSettingsExecutor() : SingleStepExecutor(display_name, step_id) {}

    util::Status execute(context::InstallContext& context) override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // The SSH settings' field problems; MissedSshConfig when an infrastructure section has no
    // SSH settings to go with it.
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // Over the infrastructure section and the SSH settings.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

// The body of the step. On success the run state's `credentials` are replaced; on failure
// they stay as they were.
util::Status gather_cluster_credentials(context::InstallContext& context);

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
