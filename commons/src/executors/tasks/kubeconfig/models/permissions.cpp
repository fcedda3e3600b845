/*
 * Turns a fixed table of Kubernetes resources and verbs into access reviews and folds the answers
 * into one verdict. The table is built once per check, and the row and verb indexes into it tie
 * each answer back to its resource. All requests are queued before the first answer is read, so
 * each row's count of open verbs is complete when counting down starts. A denial is remembered and
 * the loop goes on, while a review that fails ends the check with an error.
 */
#include "executors/tasks/kubeconfig/models/permissions.h"

#include <map>

#include "util/log.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

QV_LOG_TARGET("installer_commons::executors::tasks::kubeconfig::models::permissions")

namespace {

// Gives the row its own strings, so it does not depend on the lifetime of the caller's verb list.
std::vector<std::string> copy(const std::vector<std::string_view>& verbs) { return {verbs.begin(), verbs.end()}; }

}  // namespace

// The empty group is how Kubernetes names its core API group, so the review needs no special case
// for these rows.
RequiredPermission RequiredPermission::core(std::string_view resource, const std::vector<std::string_view>& verbs) {
    return {"", std::string(resource), copy(verbs)};
}

RequiredPermission RequiredPermission::make(std::string_view group, std::string_view resource,
                                            const std::vector<std::string_view>& verbs) {
    return {std::string(group), std::string(resource), copy(verbs)};
}

std::vector<RequiredPermission> required_permissions() {
    const std::vector<std::string_view> read{"get", "list", "watch"};
    const std::vector<std::string_view> read_create{"get", "list", "create", "watch"};
    const std::vector<std::string_view> manage{"get", "list", "create", "update", "watch"};
    const std::vector<std::string_view> write{"get", "list", "create", "update"};
    // Kubernetes refuses to let an account create or bind a role with rights it does not hold
    // itself, unless it has "escalate" on roles or "bind" on them; hence these two verbs beside
    // the usual ones.
    const std::vector<std::string_view> rbac{"get", "list", "create", "update", "bind", "escalate"};
    using P = RequiredPermission;
    return {
        P::core("nodes", read),
        P::core("namespaces", read_create),
        P::core("pods", read),
        P::core("services", manage),
        P::core("configmaps", manage),
        P::core("secrets", manage),
        P::core("persistentvolumes", manage),
        P::core("persistentvolumeclaims", manage),
        P::core("serviceaccounts", write),
        P::make("apps", "deployments", manage),
        P::make("apps", "statefulsets", manage),
        P::make("apps", "daemonsets", manage),
        P::make("apps", "replicasets", manage),
        P::make("rbac.authorization.k8s.io", "roles", rbac),
        P::make("rbac.authorization.k8s.io", "rolebindings", rbac),
        P::make("rbac.authorization.k8s.io", "clusterroles", rbac),
        P::make("rbac.authorization.k8s.io", "clusterrolebindings", rbac),
        P::make("storage.k8s.io", "storageclasses", write),
        P::make("apiextensions.k8s.io", "customresourcedefinitions", write),
        P::make("networking.k8s.io", "ingresses", write),
        P::make("networking.k8s.io", "ingressclasses", write),
        P::make("batch", "jobs", manage),
        P::make("batch", "cronjobs", manage),
        P::make("helm.cattle.io", "helmcharts", write),
        P::make("helm.cattle.io", "helmchartconfigs", write),
        P::make("minio.min.io", "tenants", write),
        P::make("monitoring.coreos.com", "servicemonitors", write),
        P::make("monitoring.coreos.com", "prometheuses", write),
        P::make("monitoring.coreos.com", "alertmanagers", write),
    };
}

util::Result<bool> check_required_permissions(const kube::KubeClient& client) {
    QV_INFO("  → Checking required permissions...");
    const auto rows = required_permissions();

    // Every review of every row goes out at once; a row is done when its last verb is.
    struct RowState {
        std::size_t pending = 0;
        bool granted = true;
    };
    std::vector<RowState> state(rows.size());
    // Answers carry only the request's id, so this map is what leads from an answer back to its
    // row and verb, whatever order they arrive in.
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> request_of;  // id -> (row, verb)
    kube::RequestBatch batch = client.batch();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        state[r].pending = rows[r].verbs.size();
        for (std::size_t v = 0; v < rows[r].verbs.size(); ++v)
            request_of[batch.add(kube::access_review_request({rows[r].group, rows[r].resource, rows[r].verbs[v]}))] = {r, v};
    }

    bool all_granted = true;
    while (auto done = batch.next()) {
        const auto [r, v] = request_of.at(done->id);
        const RequiredPermission& row = rows[r];
        // A request that failed outright is put into the same result type as a review answer that
        // could not be read, so the branch below handles both.
        auto allowed = done->result ? kube::access_review_allowed(*done->result)
                                    : kube::KubeResult<bool>(std::unexpected(std::move(done->result.error())));
        if (!allowed) {
            const std::string text = allowed.error().display();
            QV_DEBUG("  Could not check permission for {}/{} ({}): {}", row.group.empty() ? "core" : row.group, row.resource,
                     row.verbs[v], text);
            QV_WARN("  Failed to check permissions for {}/{}: {}", row.group, row.resource, text);
            return util::fail(allowed.error().to_error());  // the batch abandons the rest
        }
        // One denied verb marks the row for good, but the row is reported only when its last
        // answer is in. For "nodes" with get, list and watch, pending goes 3, 2, 1, 0; if list is
        // denied, the first two answers to arrive log nothing and the third logs the row as
        // missing permissions.
        if (!*allowed) state[r].granted = false;
        if (--state[r].pending > 0) continue;
        if (state[r].granted) {
            QV_INFO("  ✓ {}/{}: Permissions granted", row.group, row.resource);
        } else {
            QV_ERROR("  ✗ {}/{}: Missing permissions", row.group, row.resource);
            all_granted = false;
        }
    }
    return all_granted;
}

}  // namespace installer_commons::executors::tasks::kubeconfig::models
