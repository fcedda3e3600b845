#pragma once
// The bodies of the field-check commands `validate_deployment_domain` and
// `validate_ssh_private_key_path`. Each takes the call's JSON argument object and answers
// null when nothing failed; otherwise the call is rejected with the field-error map's JSON
// object, or with the shell's argument-error text (a JSON string) when the argument is missing
// or not a string.
#include <nlohmann/json.hpp>

#include "commands/invocation.h"

namespace installer_ui::commands {

// Argument `domain`: the deployment domain as typed.
CommandAnswer validate_deployment_domain(const Json& args);

// Argument `path`: the private-key file the operator picked.
CommandAnswer validate_ssh_private_key_path(const Json& args);

}  // namespace installer_ui::commands
