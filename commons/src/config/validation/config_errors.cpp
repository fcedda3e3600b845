/*
 * Flattens a field-error map into configuration errors chosen by field name alone, so the codes,
 * messages and number of errors under a field do not reach the result.
 */
#include "config/validation/config_errors.h"

namespace installer_commons::config::validation {

std::vector<ConfigValidationError> field_errors_to_config_errors(const FieldErrorMap& map) {
    std::vector<ConfigValidationError> errors;
    for (const auto& [field, list] : map.field_level()) {
        if (field == "from" || field == "email") errors.emplace_back(ConfigValidationError::SmtpInvalidEmail{});
        else if (field == "hostname") errors.emplace_back(ConfigValidationError::HostnameIsRequired{});
        else errors.emplace_back(ConfigValidationError::InvalidConfiguration{});
    }
    // field_level() leaves out nested and indexed entries; without this line a map of only those
    // would look like success.
    if (errors.empty()) errors.emplace_back(ConfigValidationError::InvalidConfiguration{});
    return errors;
}

}  // namespace installer_commons::config::validation
