/*
 * Builds a Namespace object carrying the replication label and applies it, for one namespace or
 * for those a module uses. `ensure_bundle_namespaces` gathers the names into a set and hands them
 * one by one to `ensure_namespace_labels`, which makes a new cluster client on each call.
 */
#include "executors/tasks/product/namespace_label.h"

#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/product/kubernetes_names.h"
#include "util/log.h"

#ifndef QV_TLS_REPLICATION_LABEL_PREFIX
// Used when the build sets no prefix of its own. Give the prefix without a slash, which
// `tls_replication_label_key` adds: the default yields "quorvane.io/tls-replicate-here".
#define QV_TLS_REPLICATION_LABEL_PREFIX "quorvane.io"
#endif

namespace installer_commons::executors::tasks::product {
QV_LOG_TARGET("installer_commons::executors::tasks::product::namespace_label")

std::string_view tls_replication_label_prefix() { return QV_TLS_REPLICATION_LABEL_PREFIX; }

std::string tls_replication_label_key() { return std::string(tls_replication_label_prefix()) + "/tls-replicate-here"; }

nlohmann::json namespace_label_object(std::string_view name) {
    // The label value is the string "true", as Kubernetes label values are strings, not booleans.
    // The doubled braces around the label matter: a single pair would become the JSON array [key,
    // "true"] instead of an object.
    return {{"apiVersion", "v1"},
            {"kind", "Namespace"},
            {"metadata", {{"name", std::string(name)}, {"labels", {{tls_replication_label_key(), "true"}}}}}};
}

util::Status ensure_namespace_labels(std::string_view namespace_name, const context::InstallContext& context) {
    const auto& cluster = context.state.kubernetes_cluster;
    if (!cluster) return util::fail("Kubernetes cluster not found in context");
    auto client = kubeconfig::models::create_kube_client(*cluster);
    if (!client) return util::fail(kubeconfig::models::kube_client_error(std::move(client.error())));
    const std::string label = tls_replication_label_key() + "=true";
    const std::string failure = "Failed to ensure namespace '" + std::string(namespace_name) + "' with label '" + label + "': ";
    if (auto valid = check_namespace_name(namespace_name); !valid) return util::fail(failure + valid.error().message());
    const std::string object = namespace_label_object(namespace_name).dump();
    auto applied = client->apply_namespace(namespace_name, object,
                                           {std::string(namespace_label_field_manager), /*force=*/true});
    if (!applied) return util::fail(failure + applied.error().display());
    QV_INFO("✓ Ensured namespace '{}' with label '{}'", namespace_name, label);
    return {};
}

std::set<std::string> bundle_namespaces(const BundleDeployer& module) {
    // The set drops duplicates: a module in "a" with one chart naming no namespace and an operator
    // in "b" gives {"a", "b"}. Child modules are not walked.
    std::set<std::string> out{module.namespace_};
    for (const auto& chart : module.charts) out.insert(chart.namespace_.value_or(module.namespace_));
    for (const auto& op : module.operators) out.insert(op.namespace_);
    return out;
}

util::Status ensure_bundle_namespaces(const BundleDeployer& module, const context::InstallContext& context) {
    // Namespaces labelled before a failure stay labelled; running again simply applies them once
    // more.
    for (const auto& name : bundle_namespaces(module)) {
        auto labelled = ensure_namespace_labels(name, context);
        if (!labelled)
            return util::fail(util::Error("Failed to ensure bundle namespaces",
                                          util::Error("Failed to ensure namespace '" + name + "'", labelled.error())));
    }
    return {};
}

}  // namespace installer_commons::executors::tasks::product
