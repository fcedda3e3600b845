#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"

#include <variant>

#include "executors/input_encoding.h"
#include "executors/not_available.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/kubeconfig/models/permissions.h"
#include "executors/tasks/product/deploy_order.h"
#include "util/log.h"

namespace installer_commons::executors::tasks::kubeconfig::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::kubeconfig::executors::kubeconfig_setup")

util::Status KubeconfigSetupExecutor::execute(context::InstallContext&) {
    return util::fail(not_available_yet(display_name));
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
