#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"

#include "config/overrides.h"
#include "config/registry_credentials.h"
#include "executors/input_encoding.h"
#include "executors/not_available.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

util::Status RunAnsiblePlaybooksExecutor::execute(context::InstallContext&) {
    return util::fail(not_available_yet(display_name));
}

std::vector<ToolRequirement> RunAnsiblePlaybooksExecutor::required_tools() const {
    ToolRequirement ansible;
    ansible.name = "ansible";
    ansible.version_args = {"--version"};
    ansible.min_version = "2.16.0";
    ansible.install = ToolRequirement::InstallCommand{"pipx install --include-deps ansible"};
    return {std::move(ansible)};
}

std::string RunAnsiblePlaybooksExecutor::input_fingerprint(const context::InstallContext& context) const {
    auto credentials =
        config::resolve_registry_credentials(context.config.settings.harbor, config::registry_overrides());
    FingerprintEncoder buffer;
    buffer.tag(credentials.has_value());
    if (credentials) encode_credential_pair(*credentials, buffer);
    return installer_commons::executors::input_fingerprint(buffer.take());
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
