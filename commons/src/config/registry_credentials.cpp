/*
 * Picks the registry host, user name and password separately, each from the first source that has
 * it, so the three may come from different places. The host is settled first, because without one
 * the other two are not looked up. Each value travels with the name of its source, which lets the
 * log explain a choice without showing the password.
 */
#include "config/registry_credentials.h"

#include "config/env_defaults.h"
#include "config/registry_defaults.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_commons::config {
QV_LOG_TARGET("installer_commons::config::registry_credentials")

namespace {

struct Resolved {
    std::optional<std::string> value;
    std::string_view source;  // for the log: where the value came from
};

// Presence decides, not content: an empty option with "admin" in the environment gives the empty
// text. Callers that want an empty value skipped must pass none for it. The result owns its text,
// but `source` may point at `env_var`, which must outlive it.
Resolved resolve_with_source(std::optional<std::string_view> cell, const char* env_var,
                             std::optional<std::string_view> configured, std::optional<std::string_view> fallback) {
    if (cell) return {std::string(*cell), "command-line option"};
    if (auto env = utf8_env(env_var)) return {std::string(*env), env_var};
    if (configured) return {std::string(*configured), "configuration"};
    if (fallback) return {std::string(*fallback), "built-in default"};
    return {std::nullopt, "nowhere"};
}

}  // namespace

std::string_view default_registry_host() { return build_settings::default_registry_host; }
std::string_view default_registry_username() { return build_settings::default_registry_username; }
util::SecretString default_registry_password() { return util::SecretString(build_settings::default_registry_password); }

std::optional<std::string> resolve_registry_value(std::optional<std::string_view> cell, const char* env_var,
                                                  std::optional<std::string_view> configured,
                                                  std::optional<std::string_view> fallback) {
    return resolve_with_source(cell, env_var, configured, fallback).value;
}

std::optional<HarborCredentials> resolve_registry_credentials(const std::optional<HarborConfig>& harbor,
                                                              const RegistryOverrides& overrides) {
    std::optional<std::string_view> configured_url;
    // An empty configured URL is withheld so that the built-in default still gets its turn.
    if (harbor && !harbor->url.empty()) configured_url = harbor->url;
    const Resolved host =
        resolve_with_source(overrides.host, "INSTALLER_HARBOR_HOST", configured_url, default_registry_host());
    const std::string host_text = host.value.value_or(std::string());
    // A view into host_text, which must stay alive until the host is copied into the result.
    const std::string_view trimmed = util::trim_unicode_whitespace(host_text);
    if (trimmed.empty()) {
        QV_DEBUG("registry host from {} is empty: no registry configured", host.source);
        return std::nullopt;
    }

    std::optional<std::string_view> configured_user;
    // Unlike the URL and password, an empty user name is passed on and hides the default, which
    // keeps anonymous access possible.
    if (harbor) configured_user = harbor->username;
    Resolved username = resolve_with_source(overrides.username, "INSTALLER_HARBOR_USERNAME", configured_user,
                                            default_registry_username());

    std::optional<std::string_view> configured_password;
    if (harbor && !harbor->password.empty()) configured_password = harbor->password.expose();
    // Held in a named variable because the call below receives only its exposed text.
    util::SecretString fallback_password = default_registry_password();
    Resolved password = resolve_with_source(overrides.password, "INSTALLER_HARBOR_PASSWORD", configured_password,
                                            fallback_password.expose());

    HarborCredentials out{std::string(trimmed), username.value.value_or(std::string()),
                          password.value ? util::SecretString(*password.value) : util::SecretString()};
    // Wipes the plain working copy; this has to follow the construction of `out`, which reads it.
    if (password.value) util::wipe(*password.value);
    // The password's source only, never its text.
    QV_DEBUG("registry {} (host from {}), user from {}, password from {}", out.host, host.source, username.source,
             password.source);
    return out;
}

}  // namespace installer_commons::config
