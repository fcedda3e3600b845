#pragma once
// Field-error maps seen as configuration errors: what a run's configuration check reports.
#include <vector>

#include "config/config_validation_error.h"
#include "config/validation/field_errors.h"

namespace installer_commons::config::validation {

// One error per field of the map's list entries, in byte order of the field names: `from` and
// `email` give SmtpInvalidEmail, `hostname` gives HostnameIsRequired, any other field
// InvalidConfiguration. A map of nested or indexed entries only gives one InvalidConfiguration.
// The map must not be empty.
std::vector<ConfigValidationError> field_errors_to_config_errors(const FieldErrorMap& map);

}  // namespace installer_commons::config::validation
