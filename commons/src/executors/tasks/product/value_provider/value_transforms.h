#pragma once
// Reshaping of provider output with maps of expressions: each entry maps a dotted target path
// to an expression over the variable `data`, and its result is written at that path.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cel/cel.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::value_provider {

// Target path -> expression, in ascending byte order of the target paths.
using TransformMap = std::map<std::string, std::string>;

// An evaluation context whose one variable, `data`, holds a copy of the given value.
// Fails with "failed to bind CEL variable 'data': " and the reason.
util::Result<cel::Context> bind_cel_data(const nlohmann::json& data);

// Evaluates every entry of the map, in ascending order of its target path, against the
// context and sets the result at the target path inside `base`: the path is split at every
// full stop (empty segments included), a node on the way that is not an object is replaced by
// an empty object, missing members are created, and the last segment receives the result.
// The first failure ends the call and the base is dropped. An empty or absent map returns
// the base unchanged.
util::Result<nlohmann::json> apply_value_transforms(const TransformMap& transforms, const cel::Context& context,
                                                    nlohmann::json base);
util::Result<nlohmann::json> apply_value_transforms(const std::optional<TransformMap>& transforms,
                                                    const cel::Context& context, nlohmann::json base);

// Compiles, evaluates and converts one expression to JSON, with the messages of the
// transforms above ("invalid CEL expression '…': …", "CEL expression '…' failed to evaluate: …",
// "CEL expression '…' produced a non-JSON value: …").
util::Result<nlohmann::json> evaluate_to_json(const std::string& expression, const cel::Context& context);

}  // namespace installer_commons::executors::tasks::product::value_provider
