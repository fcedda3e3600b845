#pragma once
// The registry host, user name and password, each from the first source that supplies it:
// the command-line option, the environment, the configuration's `harbor` settings, the
// built-in default. An empty host after trimming means that no registry is configured;
// anonymous access is a host with an empty user name and an empty password.
#include <optional>
#include <string>
#include <string_view>

#include "config/harbor_config.h"
#include "util/secret.h"

namespace installer_commons::config {

struct HarborCredentials {
    std::string host;  // trimmed, never empty
    std::string username;
    util::SecretString password;

    bool operator==(const HarborCredentials&) const = default;
};

// The values of the command-line options `harbor-host`, `harbor-username` and
// `harbor-password`, as the application's set-up keeps them in its process-wide set-once
// cells: the caller passes views of the cells (HARBOR_HOST_OVERRIDE, HARBOR_USERNAME_OVERRIDE,
// HARBOR_PASSWORD_OVERRIDE), none for a cell that is unset. A set cell wins even when empty.
struct RegistryOverrides {
    std::optional<std::string_view> host;
    std::optional<std::string_view> username;
    std::optional<std::string_view> password;
};

// The built-in defaults (build settings).
std::string_view default_registry_host();
std::string_view default_registry_username();
util::SecretString default_registry_password();

// The cell's text when set (an empty text too); else the environment variable when set and
// valid UTF-8 (an empty value too); else the configured text when given; else the default.
std::optional<std::string> resolve_registry_value(std::optional<std::string_view> cell, const char* env_var,
                                                  std::optional<std::string_view> configured,
                                                  std::optional<std::string_view> fallback);

// Resolves host (INSTALLER_HARBOR_HOST, `url` unless empty), user name
// (INSTALLER_HARBOR_USERNAME, `username` even when empty) and password
// (INSTALLER_HARBOR_PASSWORD, the configured password unless empty). None when the host is
// empty after trimming Unicode white space; the user name and password are not trimmed.
// Reads the environment at each call.
std::optional<HarborCredentials> resolve_registry_credentials(const std::optional<HarborConfig>& harbor,
                                                              const RegistryOverrides& overrides);

}  // namespace installer_commons::config
