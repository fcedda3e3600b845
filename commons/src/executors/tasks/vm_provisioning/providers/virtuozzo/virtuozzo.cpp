/*
 * Supplies Terraform-based machine creation on an OpenStack cloud. It states which tool has to be
 * available, hands its four stored inputs to terraform_provision and can print itself on one line.
 */
#include "executors/tasks/vm_provisioning/providers/virtuozzo/virtuozzo.h"

#include "executors/tasks/product/deploy_order.h"
#include "executors/tasks/vm_provisioning/providers/virtuozzo/provisioner.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo {

std::string VirtuozzoProvider::debug_text() const {
    return util::debug_struct("VirtuozzoProvider",
                              {{"work_dir", util::debug_quoted(work_dir_.string())},
                               {"openstack_credentials", config::debug_text(openstack_credentials_)},
                               {"vm_config", config::debug_text(vm_config_)},
                               {"ssh_config", config::diagnostic_text(ssh_config_)}},
                              util::DebugLayout::one_line);
}

std::vector<ToolRequirement> VirtuozzoProvider::required_tools() const {
    // One constant feeds both the download URL and the version stated in the requirement, so
    // changing it here keeps the archive and the required version in step.
    const std::string version = "1.12.0";
    return {ToolRequirement{
        ToolRequirement::ArchiveUrl{product::tool_download_url(
            "https://releases.hashicorp.com/terraform/{version}/terraform_{version}_{os}_{architecture}.zip", version)},
        "terraform",
        {"version"},
        version}};
}

util::Result<ProvisionOutcome> VirtuozzoProvider::provision() const {
    // Nothing is checked or altered here: success and failure alike go back to the caller as
    // terraform_provision answers them.
    return terraform_provision(TerraformInputs{work_dir_, openstack_credentials_, vm_config_, ssh_config_});
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo
