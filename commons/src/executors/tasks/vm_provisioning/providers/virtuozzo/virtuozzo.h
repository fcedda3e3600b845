#pragma once
// The OpenStack cloud provider: creates the machines with Terraform.
#include <filesystem>

#include "config/ssh_config.h"
#include "config/vm_config.h"
#include "executors/tasks/vm_provisioning/providers/provider.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo {

class VirtuozzoProvider final : public VmProvider {
public:
    static constexpr std::string_view display_name = "Virtuozzo Cloud (OpenStack)";

    // Owns copies of all it needs; the cloud password is wiped when the provider goes.
    VirtuozzoProvider(std::filesystem::path work_dir, config::OpenStackConfig openstack_credentials,
                      config::VMConfig vm_config, config::SshConfig ssh_config)
        : work_dir_(std::move(work_dir)),
          openstack_credentials_(std::move(openstack_credentials)),
          vm_config_(std::move(vm_config)),
          ssh_config_(std::move(ssh_config)) {}

    // VirtuozzoProvider { work_dir: ..., openstack_credentials: ..., vm_config: ..., ssh_config: ... }
    std::string debug_text() const override;
    std::string_view name() const override { return display_name; }
    // terraform 1.12.0 or later, a zip archive from the Terraform release server.
    std::vector<ToolRequirement> required_tools() const override;
    util::Result<ProvisionOutcome> provision() const override;

private:
    std::filesystem::path work_dir_;
    config::OpenStackConfig openstack_credentials_;
    config::VMConfig vm_config_;
    config::SshConfig ssh_config_;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo
