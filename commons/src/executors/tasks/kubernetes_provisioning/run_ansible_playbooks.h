#pragma once
// Installs RKE2 on the cluster's nodes by running an embedded Ansible playbook.
#include <string>
#include <string_view>

#include "executors/single_step.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

// The name of the cluster playbook: it names the playbook file, the run directory and the log.
inline constexpr std::string_view provision_cluster_playbook_name = "provision-cluster";
// The text of the cluster playbook. Not embedded in this build yet: empty.
inline constexpr std::string_view provision_cluster_playbook_text = "";

class RunAnsiblePlaybooksExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Provision Kubernetes cluster (RKE2)";
    static constexpr std::string_view step_id = "provision_kubernetes_cluster_rke2";
    static constexpr std::uint64_t estimate_seconds = 1800;

    RunAnsiblePlaybooksExecutor(std::string playbook_name, std::string_view playbook_text)
        : SingleStepExecutor(display_name, step_id),
          playbook_name_(std::move(playbook_name)),
          playbook_text_(playbook_text) {}

    util::Status execute(context::InstallContext& context) override;
    // ansible (at least 2.16.0), installed with pipx.
    std::vector<ToolRequirement> required_tools() const override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // Over the resolved registry host and user name (the password, the nodes and the playbook
    // stay out).
    std::string input_fingerprint(const context::InstallContext& context) const override;

    const std::string& playbook_name() const { return playbook_name_; }
    std::string_view playbook_text() const { return playbook_text_; }

private:
    std::string playbook_name_;
    std::string_view playbook_text_;
};

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
