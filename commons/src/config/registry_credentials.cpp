#include "config/registry_credentials.h"

#include "config/env_defaults.h"
#include "config/registry_defaults.h"
#include "util/unicode.h"

namespace installer_commons::config {

std::string_view default_registry_host() { return build_settings::default_registry_host; }
std::string_view default_registry_username() { return build_settings::default_registry_username; }
util::SecretString default_registry_password() { return util::SecretString(build_settings::default_registry_password); }

std::optional<std::string> resolve_registry_value(std::optional<std::string_view> cell, const char* env_var,
                                                  std::optional<std::string_view> configured,
                                                  std::optional<std::string_view> fallback) {
    if (cell) return std::string(*cell);
    if (auto env = utf8_env(env_var)) return std::string(*env);
    if (configured) return std::string(*configured);
    if (fallback) return std::string(*fallback);
    return std::nullopt;
}

std::optional<HarborCredentials> resolve_registry_credentials(const std::optional<HarborConfig>& harbor,
                                                              const RegistryOverrides& overrides) {
    std::optional<std::string_view> configured_url;
    if (harbor && !harbor->url.empty()) configured_url = harbor->url;
    const std::string host =
        resolve_registry_value(overrides.host, "INSTALLER_HARBOR_HOST", configured_url, default_registry_host())
            .value_or(std::string());
    const std::string_view trimmed = util::trim_unicode_whitespace(host);
    if (trimmed.empty()) return std::nullopt;

    std::optional<std::string_view> configured_user;
    if (harbor) configured_user = harbor->username;
    auto username = resolve_registry_value(overrides.username, "INSTALLER_HARBOR_USERNAME", configured_user,
                                           default_registry_username());

    std::optional<std::string_view> configured_password;
    if (harbor && !harbor->password.empty()) configured_password = harbor->password.expose();
    util::SecretString fallback_password = default_registry_password();
    auto password = resolve_registry_value(overrides.password, "INSTALLER_HARBOR_PASSWORD", configured_password,
                                           fallback_password.expose());

    HarborCredentials out{std::string(trimmed), username.value_or(std::string()),
                          util::SecretString(password.value_or(std::string()))};
    if (password) util::wipe(*password);
    return out;
}

}  // namespace installer_commons::config
