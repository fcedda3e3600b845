#pragma once
// Checks of the expression maps that reshape provider output, done before an installation:
// a map must not be empty, and every expression must parse and refer to no variable but `data`.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_validation_error.h"

namespace installer_commons::config::validation {

// One problem of a transform map: the target path of the entry (none for a problem of the
// whole map) and what is wrong.
struct TransformError {
    std::optional<std::string> target;
    std::string message;
    bool operator==(const TransformError&) const = default;
};

// Checks one entry: the expression must parse, and evaluated once with `data` bound to an
// empty object it must not stop at a name other than `data`. Other evaluation failures (a
// member missing from the empty `data`, a type mismatch) pass.
std::optional<TransformError> check_transform_entry(const std::string& target, const std::string& expression);

// Checks a whole map, entries in ascending byte order of their target paths; empty = usable.
std::vector<TransformError> validate_transform_map(const std::map<std::string, std::string>& transforms);

// One InvalidProviderTransform per problem, in order, each with the scope of the map (for
// example "value-provider.platform-core").
std::vector<ConfigValidationError> transform_errors_to_config_errors(const std::string& scope,
                                                                     const std::vector<TransformError>& problems);

}  // namespace installer_commons::config::validation
