/*
 * Turns the configured mail client settings into six text entries of a secret. A missing
 * platform_core section and a missing smtp_client inside it give the same error, so this provider
 * never answers none, unlike the certificate issuer's.
 */
#include "executors/tasks/product/secret_provider/platform_core_smtp.h"

#include <string>

#include "context/install_context.h"

namespace installer_commons::executors::tasks::product::secret_provider {

util::Result<std::optional<SecretData>> PlatformCoreSmtpProvider::secret_data(
    const context::InstallContext& context) const {
    const auto& section = context.config.platform_core;
    if (!section || !section->smtp_client)
        return util::fail("config.platform_core.smtpClient is not configured but is required");
    const auto& smtp = *section->smtp_client;
    SecretData data;
    data.emplace("host", util::SecretString(smtp.host));
    // Secret data holds text, so numbers and flags are spelled out: port 587 becomes "587".
    data.emplace("port", util::SecretString(std::to_string(smtp.port)));
    data.emplace("from", util::SecretString(smtp.from));
    data.emplace("username", util::SecretString(smtp.username));
    data.emplace("password", util::SecretString(smtp.password));
    data.emplace("useSsl", util::SecretString(smtp.use_ssl ? "true" : "false"));
    return data;
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
