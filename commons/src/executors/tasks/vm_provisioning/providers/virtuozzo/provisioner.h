#pragma once
// Creates the machines on an OpenStack cloud with Terraform. The Terraform folder
// ("terraform" in the work directory, owner-only) is kept from one run to the next, with its
// state and lock file, so that a rerun plans against what an earlier run created (and a
// failed apply can be finished or destroyed); each run writes its own log beside it
// ("terraform-terraform-work-XXXXXX.log"). The variables file, which holds the cloud
// password, exists only until the plan has ended, and the saved plan only until the apply has,
// however the installer ends (the child watchdog removes them once terraform has ended); a run
// removes any that a killed one left before it starts.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/ssh_config.h"
#include "config/vm_config.h"
#include "context/state.h"
#include "executors/tasks/vm_provisioning/providers/provider.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo {

inline constexpr std::string_view terraform_folder_name = "terraform";
inline constexpr std::chrono::seconds terraform_apply_limit{900};
inline constexpr std::chrono::seconds terraform_stop_grace{60};

struct TerraformInputs {
    std::filesystem::path work_dir;
    const config::OpenStackConfig& cloud;
    const config::VMConfig& vm;
    const config::SshConfig& ssh;
    // The apply's time limit (tests shorten it).
    std::chrono::milliseconds apply_limit = terraform_apply_limit;
    // How long terraform may take to write its state after being interrupted (at a limit, or
    // when the installer ends) before it is killed (tests shorten it).
    std::chrono::milliseconds stop_grace = terraform_stop_grace;
};

// init, plan -out=tfplan, apply -auto-approve tfplan and output -json in the Terraform folder,
// then the machines of the output `all_vms`.
util::Result<ProvisionOutcome> terraform_provision(const TerraformInputs& inputs);

// The machines of `terraform output -json`: the members of all_vms.value in byte order of
// their names, each with its "ip" and its "role" ("master" or "worker").
util::Result<std::vector<context::ProvisionedVM>> parse_terraform_output(std::string_view stdout_bytes);

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo
