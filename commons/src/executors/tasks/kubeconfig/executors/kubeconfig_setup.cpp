#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"

#include <system_error>
#include <variant>

#include "executors/input_encoding.h"
#include "executors/tasks/kubeconfig/executors/fetch_kubeconfig.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/kubeconfig/models/kubeconfig_file.h"
#include "executors/tasks/kubeconfig/models/permissions.h"
#include "executors/tasks/kubernetes_provisioning/inventory.h"
#include "executors/tasks/product/deploy_order.h"
#include "util/log.h"

namespace installer_commons::executors::tasks::kubeconfig::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::kubeconfig::executors::kubeconfig_setup")

namespace {

constexpr std::string_view fetch_target = "installer_commons::executors::tasks::kubeconfig::executors::fetch_kubeconfig";

// The record of the cluster this installation built: fetched from the first control-plane node.
util::Result<config::KubernetesCluster> infer_cluster_record(context::InstallContext& context) {
    if (!context.state.credentials) return util::fail("Missing ClusterCredentials in context for inferred kubeconfig setup");
    const auto& nodes = context.state.credentials->control_plane_nodes;
    if (nodes.empty()) return util::fail("No master nodes found in ClusterCredentials");
    // The record may come from an earlier run's meta.yaml: the nodes pass the check that node
    // validation applies before any of their values is logged or used.
    QV_TRY_VOID(kubernetes_provisioning::check_node_access(*context.state.credentials));
    if (log::enabled(fetch_target, log::Level::info))
        log::emit(fetch_target, log::Level::info, "Fetching Kubernetes configuration from first master node...");
    std::optional<std::string> name;
    if (context.state.vm_config) name = context.state.vm_config->vm_name_prefix;
    const context::NodeCredentials node = nodes.front();
    auto record = fetch_kubeconfig(context, node, context.state.merge_with_existing_kubeconfig.value_or(true), name);
    if (!record) return util::fail(record.error().to_error());
    return std::move(*record);
}

}  // namespace

util::Status setup_kubeconfig(context::InstallContext& context) {
    QV_INFO("Setting up Kubernetes credentials...");
    config::KubernetesCluster record;
    if (context.config.infrastructure) {
        record = QV_TRY(infer_cluster_record(context));
    } else if (context.config.settings.kube_config) {
        record = *context.config.settings.kube_config;
        // The file's current context, resolved once: the rights are checked, and helm and
        // kubectl later run, against that same context, whatever the file says by then.
        if (auto* file = std::get_if<config::KubeconfigFile>(&record.auth_method); file && !file->context) {
            auto current = models::kubeconfig_context(*file);
            if (!current) return util::fail(current.error().to_error());
            file->context = std::move(*current);
        }
    } else {
        return util::fail("No `infrastructure` section configured and no `settings.kube_config` provided");
    }
    // A failed check releases the record (and a temporary kubeconfig it owns); the run state
    // keeps what it held.
    QV_TRY_VOID(validate_permissions(record));
    QV_INFO("✓ Kubernetes credentials validated successfully");
    context.state.kubernetes_cluster = std::move(record);
    return {};
}

util::Status KubeconfigSetupExecutor::execute(context::InstallContext& context) { return setup_kubeconfig(context); }

bool KubeconfigSetupExecutor::recorded_results_usable(const context::InstallContext& context) const {
    const auto& record = context.state.kubernetes_cluster;
    if (!record) return false;
    const auto* file = std::get_if<config::KubeconfigFile>(&record->auth_method);
    // Bare credentials, or the operator's own record: nothing of this step's making on disk.
    if (file == nullptr || !context.config.infrastructure) return true;
    // A temporary kubeconfig lives as long as the handle of this process; a path recorded by an
    // earlier process is not trusted (the file went with that process, and anyone may create
    // a file of that name in the temporary folder since).
    if (file->temp_file) return true;
    std::error_code ec;
    return file->path == models::kubeconfig_target_path() && std::filesystem::is_regular_file(file->path, ec);
}

std::vector<ToolRequirement> KubeconfigSetupExecutor::required_tools() const {
    return {tasks::product::kubectl_tool()};
}

std::optional<ValidationErrors> KubeconfigSetupExecutor::validate(const context::InstallContext& context) const {
    if (context.config.infrastructure || context.config.settings.kube_config) return std::nullopt;
    return ValidationErrors{config::ConfigValidationError::InvalidConfiguration{}};
}

std::string KubeconfigSetupExecutor::input_fingerprint(const context::InstallContext& context) const {
    FingerprintEncoder buffer;
    const auto& infrastructure = context.config.infrastructure;
    buffer.tag(infrastructure.has_value());
    if (infrastructure) encode_infrastructure(*infrastructure, buffer);

    const auto& cluster = context.config.settings.kube_config;
    buffer.tag(cluster.has_value());
    if (cluster) {
        buffer.text(cluster->name).text(cluster->server_url);
        buffer.u8(static_cast<std::uint8_t>(cluster->auth_method.index()));
        // Tokens, certificates and keys stay out: only where the method points.
        std::visit(
            [&](const auto& method) {
                using Method = std::decay_t<decltype(method)>;
                if constexpr (std::is_same_v<Method, config::KubeconfigFile>) {
                    encode_path(method.path, buffer);
                    buffer.optional_text(method.context);
                } else {
                    buffer.text(method.server_url);
                }
            },
            cluster->auth_method);
    }
    return installer_commons::executors::input_fingerprint(buffer.take());
}

util::Status validate_permissions(const config::KubernetesCluster& cluster, const kube::Timeouts& timeouts) {
    QV_INFO("Connecting to cluster: {}", cluster.name);
    auto client = models::create_kube_client(cluster, timeouts);
    if (!client) return util::fail(client.error().to_error());

    auto version = client->version();
    if (!version) return util::fail(util::Error("Failed to get Kubernetes server version", version.error().to_error()));
    QV_INFO("✓ Connected to Kubernetes v{}.{}", version->major, version->minor);

    QV_INFO("Validating required permissions for Ansible installer script...");
    const bool granted = QV_TRY(models::check_required_permissions(*client));
    if (!granted) {
        QV_ERROR("All required permissions must be granted for installation.");
        QV_ERROR("Please ensure the user has cluster-admin privileges or the minimum");
        return util::fail("Insufficient permissions: Some required resource permissions are missing");
    }
    QV_INFO("✓ Installation permissions validated");
    return {};
}

}  // namespace installer_commons::executors::tasks::kubeconfig::executors
