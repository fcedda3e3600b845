/*
 * Forms the step that creates virtual machines and then checks them, as a fixed sequence of two
 * child executors. The context decides whether there is work at all, and the fingerprint lets a
 * later run notice changed inputs.
 */
#include "executors/tasks/vm_provisioning/vm_provisioning.h"

#include <variant>

#include "executors/input_encoding.h"
#include "executors/tasks/vm_provisioning/executors/provision_vms.h"
#include "executors/tasks/vm_provisioning/executors/validate_vms.h"

namespace installer_commons::executors::tasks::vm_provisioning {

namespace {

std::vector<ExecutorPtr> default_children() {
    std::vector<ExecutorPtr> children;
    children.push_back(std::make_unique<executors::ProvisionVmsExecutor>());
    children.push_back(std::make_unique<executors::ValidateVmsExecutor>());
    return children;
}

}  // namespace

VmProvisioningExecutor::VmProvisioningExecutor() : SequenceExecutor(default_children()) {}

bool VmProvisioningExecutor::enabled(const context::InstallContext& context) const {
    const auto& infrastructure = context.config.infrastructure;
    // The infrastructure section is optional, so it is tested before its variant is read. Machines
    // already in the state turn the step off, so existing ones are not created again.
    return infrastructure && std::holds_alternative<config::Infrastructure::FullInstall>(infrastructure->variant) &&
           !context.state.vms.has_value();
}

std::string VmProvisioningExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure_and_ssh(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::executors::tasks::vm_provisioning
