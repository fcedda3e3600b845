#include "executors/tasks/vm_provisioning/vm_provisioning.h"

#include <variant>

#include "executors/combinators/composite.h"
#include "executors/combinators/sequence.h"
#include "executors/input_encoding.h"
#include "executors/tasks/vm_provisioning/executors/provision_vms.h"
#include "executors/tasks/vm_provisioning/executors/validate_vms.h"

namespace installer_commons::executors::tasks::vm_provisioning {

namespace combinators = installer_commons::executors::combinators;

VmProvisioningExecutor::VmProvisioningExecutor() {
    children_.push_back(std::make_unique<executors::ProvisionVmsExecutor>());
    children_.push_back(std::make_unique<executors::ValidateVmsExecutor>());
}

bool VmProvisioningExecutor::enabled(const context::InstallContext& context) const {
    const auto& infrastructure = context.config.infrastructure;
    return infrastructure && std::holds_alternative<config::Infrastructure::FullInstall>(infrastructure->variant) &&
           !context.state.vms.has_value();
}

util::Status VmProvisioningExecutor::execute(context::InstallContext& context) {
    return combinators::run_sequence(children_, context);
}

std::vector<ToolRequirement> VmProvisioningExecutor::required_tools() const {
    return combinators::joined_required_tools(children_);
}

std::uint64_t VmProvisioningExecutor::estimated_seconds(const context::InstallContext& context) const {
    return combinators::enabled_estimate(children_, context);
}

std::vector<ExecutorStep> VmProvisioningExecutor::steps(const context::InstallContext& context) const {
    return {ExecutorStep{id(), std::string(display_name), estimated_seconds(context)}};
}

std::optional<ValidationErrors> VmProvisioningExecutor::validate(const context::InstallContext& context) const {
    return combinators::joined_validation(children_, context);
}

std::string VmProvisioningExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure_and_ssh(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::executors::tasks::vm_provisioning
