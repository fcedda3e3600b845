#pragma once
// Values the configuration readers take from the process rather than the document: the two
// passwords that are never written into a document, and the default DNS-01 secret name.
#include <optional>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace installer_commons::config {

// The value of an environment variable when it is set and valid UTF-8; none otherwise.
// Read at each call.
std::optional<std::string_view> utf8_env(const char* name);

// INSTALLER_HARBOR_PASSWORD, or the empty secret when unset or not valid UTF-8.
util::SecretString harbor_password_from_env();
// VIRTUOZZO_PASSWORD, or the empty secret when unset or not valid UTF-8.
util::SecretString openstack_password_from_env();
// "cluster-issuer-dns01": the default `secret_name` of the dns01 certificate method.
std::string default_dns01_secret_name();

}  // namespace installer_commons::config
