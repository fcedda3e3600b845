#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"

#include <variant>

#include "executors/input_encoding.h"
#include "executors/not_available.h"
#include "executors/tasks/product/deploy_order.h"

namespace installer_commons::executors::tasks::kubeconfig::executors {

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

}  // namespace installer_commons::executors::tasks::kubeconfig::executors
