#pragma once
// Checks of the object names that the deployment puts into Kubernetes API paths: a namespace
// is an RFC 1123 label, a secret an RFC 1123 subdomain, as the API server requires. A name
// that fails is refused before any request is made.
#include <string_view>

#include "util/error.h"

namespace installer_commons::executors::tasks::product {

// Lower-case letters, digits and "-", starting and ending with a letter or digit, at most 63
// characters.
bool is_rfc1123_label(std::string_view name);
// Parts of the form above (of any length) joined by ".", at most 253 characters in all.
bool is_rfc1123_subdomain(std::string_view name);

// Fail with "invalid namespace name " + the quoted name + ": " + the rule.
util::Status check_namespace_name(std::string_view name);
// Fail with "invalid secret name " + the quoted name + ": " + the rule.
util::Status check_secret_name(std::string_view name);

}  // namespace installer_commons::executors::tasks::product
