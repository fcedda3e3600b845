#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"

#include "executors/input_encoding.h"
#include "executors/not_available.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

util::Status ValidateNodesExecutor::execute(context::InstallContext&) {
    return util::fail(not_available_yet(display_name));
}

std::string ValidateNodesExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure(context.config.infrastructure);
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
