/*
 * Reads passwords from environment variables, letting an unset or badly encoded variable fall back
 * to an empty secret.
 */
#include "config/env_defaults.h"

#include <cstdlib>

#include "util/unicode.h"

namespace installer_commons::config {

std::optional<std::string_view> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    // The view points into the environment's own storage, so it must be used or copied before that
    // variable is changed.
    return text;
}

util::SecretString harbor_password_from_env() {
    return util::SecretString(utf8_env("INSTALLER_HARBOR_PASSWORD").value_or(std::string_view{}));
}

util::SecretString openstack_password_from_env() {
    return util::SecretString(utf8_env("VIRTUOZZO_PASSWORD").value_or(std::string_view{}));
}

std::string default_dns01_secret_name() { return "cluster-issuer-dns01"; }

}  // namespace installer_commons::config
