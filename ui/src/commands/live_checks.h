#pragma once
// Bodies of the validation commands `validate_smtp_client_values` and
// `validate_cert_manager_data`. Each takes the call's argument object and answers null when
// nothing failed, or the rejection value: the field-error map's JSON form, or the shell's
// argument-error text as a JSON string. Both block their thread on network work; the command
// table runs them as tasks.
#include <expected>

#include <nlohmann/json.hpp>

#include "config/cert_manager_input.h"
#include "config/validation/smtp.h"

namespace installer_ui::commands {

// Resolved value, or rejection value.
using ValidationAnswer = std::expected<nlohmann::json, nlohmann::json>;

// Arguments `smtpClient` (any JSON) and `autoFilledWithMockData` (optional boolean).
ValidationAnswer validate_smtp_client_values(const nlohmann::json& arguments,
                                             const installer_commons::config::validation::SmtpTestOptions& options = {});

// Argument `config`: the whole configuration object as the front end holds it.
ValidationAnswer validate_cert_manager_data(const nlohmann::json& arguments,
                                            const installer_commons::config::Http01Options& options = {});

}  // namespace installer_ui::commands
