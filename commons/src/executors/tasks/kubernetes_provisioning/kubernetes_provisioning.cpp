/*
 * Puts the cluster installation together as a sequence of three child steps and decides when that
 * sequence applies. The steps share data through the install context, where the first one leaves
 * the node credentials.
 */
#include "executors/tasks/kubernetes_provisioning/kubernetes_provisioning.h"

#include "executors/input_encoding.h"
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"
#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

namespace {

// The order matters: gathering comes first because it fills the run state's credentials.
std::vector<ExecutorPtr> default_children() {
    std::vector<ExecutorPtr> children;
    children.push_back(std::make_unique<CreateClusterSettingsExecutor>());
    children.push_back(std::make_unique<ValidateNodesExecutor>());
    children.push_back(std::make_unique<RunAnsiblePlaybooksExecutor>(std::string(provision_cluster_playbook_name),
                                                                      provision_cluster_playbook_text()));
    return children;
}

}  // namespace

KubernetesProvisioningExecutor::KubernetesProvisioningExecutor() : SequenceExecutor(default_children()) {}

// Needs an infrastructure section, and turns false once the run state holds a cluster.
bool KubernetesProvisioningExecutor::enabled(const context::InstallContext& context) const {
    return context.config.infrastructure.has_value() && !context.state.kubernetes_cluster.has_value();
}

// Leaves out the SSH settings, which the credentials step includes in its own fingerprint.
std::string KubernetesProvisioningExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure(context.config.infrastructure);
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
