#include "executors/tasks/kubernetes_provisioning/kubernetes_provisioning.h"

#include "executors/combinators/composite.h"
#include "executors/combinators/sequence.h"
#include "executors/input_encoding.h"
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"
#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

namespace combinators = installer_commons::executors::combinators;

KubernetesProvisioningExecutor::KubernetesProvisioningExecutor() {
    children_.push_back(std::make_unique<CreateClusterSettingsExecutor>());
    children_.push_back(std::make_unique<ValidateNodesExecutor>());
    children_.push_back(std::make_unique<RunAnsiblePlaybooksExecutor>(std::string(provision_cluster_playbook_name),
                                                                      provision_cluster_playbook_text));
}

bool KubernetesProvisioningExecutor::enabled(const context::InstallContext& context) const {
    return context.config.infrastructure.has_value() && !context.state.kubernetes_cluster.has_value();
}

util::Status KubernetesProvisioningExecutor::execute(context::InstallContext& context) {
    return combinators::run_sequence(children_, context);
}

std::vector<ToolRequirement> KubernetesProvisioningExecutor::required_tools() const {
    return combinators::joined_required_tools(children_);
}

std::uint64_t KubernetesProvisioningExecutor::estimated_seconds(const context::InstallContext& context) const {
    return combinators::enabled_estimate(children_, context);
}

std::vector<ExecutorStep> KubernetesProvisioningExecutor::steps(const context::InstallContext& context) const {
    return {ExecutorStep{id(), std::string(display_name), estimated_seconds(context)}};
}

std::optional<ValidationErrors> KubernetesProvisioningExecutor::validate(const context::InstallContext& context) const {
    return combinators::joined_validation(children_, context);
}

std::string KubernetesProvisioningExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure(context.config.infrastructure);
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
