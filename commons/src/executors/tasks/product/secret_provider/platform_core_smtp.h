#pragma once
// The `platform-core-smtp` provider: the platform's outbound mail server from the
// configuration's `platform_core.smtpClient`.
#include "executors/tasks/product/secret_provider/secret_provider.h"

namespace installer_commons::executors::tasks::product::secret_provider {

inline constexpr const char* platform_core_smtp_provider_id = "platform-core-smtp";

class PlatformCoreSmtpProvider : public SecretProvider {
public:
    using SecretProvider::SecretProvider;
    // The keys host, port (decimal), from, username, password and useSsl ("true" or "false").
    // Without the settings: "config.platform_core.smtpClient is not configured but is required".
    util::Result<std::optional<SecretData>> secret_data(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::product::secret_provider
