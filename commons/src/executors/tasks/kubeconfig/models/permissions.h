#pragma once
// The rights the installation needs on a cluster, and their check: one SelfSubjectAccessReview
// per resource and verb of a fixed table, all sent at once.
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

struct RequiredPermission {
    std::string group;  // empty: the core group
    std::string resource;
    std::vector<std::string> verbs;

    static RequiredPermission core(std::string_view resource, const std::vector<std::string_view>& verbs);
    static RequiredPermission make(std::string_view group, std::string_view resource, const std::vector<std::string_view>& verbs);
};

// The 29 rows (133 resource-verb pairs), in table order.
std::vector<RequiredPermission> required_permissions();

// True when every verb of every row is allowed, false when at least one is denied (every row
// is still reported), or the first failed review's error (the reviews still running are
// abandoned and their rows not reported). Rows are logged as they finish.
util::Result<bool> check_required_permissions(const kube::KubeClient& client);

}  // namespace installer_commons::executors::tasks::kubeconfig::models
