#pragma once
// The `k8s` step: gathers the nodes' access, checks that they answer and installs RKE2 on
// them. Omitted once the run state holds the cluster record.
#include <vector>

#include "executors/combinators/composite.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

class KubernetesProvisioningExecutor final : public installer_commons::executors::combinators::SequenceExecutor {
public:
    static constexpr std::string_view display_name = "Kubernetes Cluster Provisioning";
    static constexpr std::string_view step_id = "k8s";

    // Gather cluster credentials, Validate node connectivity, then Provision Kubernetes cluster
    // (RKE2) with the cluster playbook.
    KubernetesProvisioningExecutor();
    explicit KubernetesProvisioningExecutor(std::vector<ExecutorPtr> children) : SequenceExecutor(std::move(children)) {}

    std::string_view name() const override { return display_name; }
    std::string id() const override { return std::string(step_id); }
    // An infrastructure section of either kind and no cluster record in the run state yet.
    bool enabled(const context::InstallContext& context) const override;
    // Over the infrastructure section.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
