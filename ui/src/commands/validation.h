#pragma once
// The bodies of the field-check commands `validate_deployment_domain` and
// `validate_ssh_private_key_path`. Each takes the call's JSON argument object and answers
// null when nothing failed; otherwise the call is rejected with the field-error map's JSON
// object, or with the shell's argument-error text (a JSON string) when the argument is missing
// or not a string.
#include <expected>

#include <nlohmann/json.hpp>

namespace installer_ui::commands {

// The resolved value, or the rejection's error value.
using ValidationAnswer = std::expected<nlohmann::json, nlohmann::json>;

// Argument `domain`: the deployment domain as typed.
ValidationAnswer validate_deployment_domain(const nlohmann::json& args);

// Argument `path`: the private-key file the operator picked.
ValidationAnswer validate_ssh_private_key_path(const nlohmann::json& args);

}  // namespace installer_ui::commands
