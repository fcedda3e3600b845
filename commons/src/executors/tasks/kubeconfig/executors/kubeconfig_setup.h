#pragma once
// The `kubeconfig` step: obtains the record through which product deployment reaches the
// cluster (`kubernetes_cluster` of the run state), from the configured `settings.kube_config`
// or from the cluster this installation built, and checks the rights it grants.
#include "config/kubernetes_cluster.h"
#include "executors/single_step.h"
#include "kube/client.h"

namespace installer_commons::executors::tasks::kubeconfig::executors {

class KubeconfigSetupExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Kubernetes Credentials Setup";
    static constexpr std::string_view step_id = "kubeconfig";
    static constexpr std::uint64_t estimate_seconds = 15;

    KubeconfigSetupExecutor() : SingleStepExecutor(display_name, step_id) {}

    util::Status execute(context::InstallContext& context) override;
    std::vector<ToolRequirement> required_tools() const override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // InvalidConfiguration when the configuration has neither an infrastructure section nor
    // `settings.kube_config`.
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // Over the infrastructure section and `settings.kube_config` without its secrets; nothing
    // of the run state.
    std::string input_fingerprint(const context::InstallContext& context) const override;
};

// Proves that a cluster record can be used: a client opens from it (its ClusterError
// otherwise), the API server answers its version ("Failed to get Kubernetes server version"
// otherwise, caused by the request error) and the credentials hold every required permission
// (the review's error, or "Insufficient permissions: Some required resource permissions are
// missing").
util::Status validate_permissions(const config::KubernetesCluster& cluster, const kube::Timeouts& timeouts = {});

}  // namespace installer_commons::executors::tasks::kubeconfig::executors
