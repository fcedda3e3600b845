#pragma once
// The deployment-domain check: names the first thing wrong with the text, in words an operator
// can act on, before the formal host-name rule.
#include <string>
#include <string_view>

#include "config/validation/field_errors.h"

namespace installer_commons::config::validation {

// Empty when acceptable; otherwise the field "hostname" with the one error of the first rule
// that fails, its `value` parameter the text as received.
FieldErrorMap validate_domain(std::string_view domain);

// 1 to 253 bytes of ASCII letters, digits, "-" and "."; every label 1 to 63 bytes, not
// beginning or ending with "-".
bool is_valid_host_name(std::string_view text);

bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);

}  // namespace installer_commons::config::validation
