#pragma once
// Installing one operator of a module: a manifest applied with kubectl by server-side apply,
// then a wait for the operator's deployment to roll out; or a Helm chart released like a
// module's chart, its repository registered first when helm does not know it.
#include <chrono>
#include <optional>
#include <string>

#include "context/install_context.h"
#include "executors/tasks/product/operator.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::models {

struct OperatorInstallOptions {
    // How long the rollout wait may take before kubectl is ended with its process group; a
    // rollout that does not finish in time is reported like a failed one, as a warning.
    std::chrono::milliseconds rollout_time_limit{std::chrono::seconds(300)};
    // How long downloading a manifest may take.
    std::chrono::milliseconds download_time_limit{std::chrono::seconds(120)};
    // A further CA file to trust when downloading a manifest (a private server).
    std::optional<std::string> ca_file;
};

// Errors: "Kubernetes cluster not found in context"; the kubeconfig's error; "kubectl binary
// not found in PATH"; "Failed to execute kubectl apply" over the system error; "kubectl apply
// failed: " + kubectl's standard error; "Failed to execute kubectl rollout status" over the
// system error; a refused or unverifiable manifest; the Helm error of the chart kind. A rollout
// check that fails or runs out of time is a warning only.
util::Status install_operator(const Operator& op, const context::InstallContext& context,
                              const OperatorInstallOptions& options = {});

}  // namespace installer_commons::executors::tasks::product::models
