#pragma once
// A back end that creates the cluster's virtual machines, and what it reports back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/state.h"
#include "executors/executor.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers {

struct ProvisionOutcome {
    std::vector<context::ProvisionedVM> vms;  // in the order the provider reports them
    std::optional<std::string> kube_api_address;
    std::optional<bool> rke2_cloud_init_enabled;
};

class VmProvider {
public:
    virtual ~VmProvider() = default;
    // The diagnostic text of the provider; secrets redacted.
    virtual std::string debug_text() const = 0;
    virtual std::string_view name() const = 0;
    virtual std::vector<ToolRequirement> required_tools() const = 0;
    // Creates the machines; runs on the calling thread.
    virtual util::Result<ProvisionOutcome> provision() const = 0;
};

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers
