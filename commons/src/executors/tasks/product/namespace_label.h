#pragma once
// The label that marks a namespace as a target of TLS-secret replication: the cluster's
// replication controller copies the platform's TLS secret into every namespace that carries
// it. Each namespace a module uses is created, or updated, with the label by server-side
// apply before the module's operators, secrets and charts are installed.
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/install_context.h"
#include "executors/tasks/product/bundle.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product {

inline constexpr std::string_view namespace_label_field_manager = "installer-namespace-label";

// The label-key prefix, a build setting.
std::string_view tls_replication_label_prefix();
// The prefix + "/tls-replicate-here"; its value is always "true".
std::string tls_replication_label_key();

// The applied object: {apiVersion: v1, kind: Namespace, metadata: {name, labels: {key: "true"}}}.
nlohmann::json namespace_label_object(std::string_view name);

// Applies the object above for the namespace with the cluster record of the context's run
// state, through a client of its own, forcing the label over other field managers. Fails with
// "Kubernetes cluster not found in context" (before any client is made), "Failed to create
// Kubernetes client: " + the cluster error, or "Failed to ensure namespace '<name>' with
// label '<key>=true': " + the cause (a name that is not a namespace name included, refused
// before any request).
util::Status ensure_namespace_labels(std::string_view namespace_name, const context::InstallContext& context);

// The namespaces a module uses, in ascending byte order: its own, each chart's (the module's
// when the chart names none) and each operator's.
std::set<std::string> bundle_namespaces(const BundleDeployer& module);

// ensure_namespace_labels for each of the module's namespaces in order; the first failure
// ends it as "Failed to ensure bundle namespaces", above "Failed to ensure namespace '<name>'",
// above the cause.
util::Status ensure_bundle_namespaces(const BundleDeployer& module, const context::InstallContext& context);

}  // namespace installer_commons::executors::tasks::product
