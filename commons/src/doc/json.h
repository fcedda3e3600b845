#pragma once
// The JSON side of the document layer: JSON text read with a nesting limit, and free values
// written as compact JSON with their keys in the order the value holds them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::doc::json {

// Parses JSON text; nesting deeper than 128 levels fails with "recursion limit exceeded".
util::Result<nlohmann::json> parse(std::string_view text);

// Converts a JSON value to a free value: objects become mappings with text keys (in the
// JSON value's own order, ascending byte order for nlohmann::json), integers stay integers.
util::Result<Value> to_value(const nlohmann::json& json);

// Writes a free value as compact JSON. A tagged value becomes {"!tag": value}; a non-finite
// number becomes null; boolean and number keys are written as their text; a key that is null,
// a list, a mapping or a tagged value fails with "key must be a string", a non-finite number
// key with "float key must be finite (got NaN or +/-inf)".
util::Result<std::string> write(const Value& value);
// The same, as an ordered JSON value.
util::Result<nlohmann::ordered_json> to_json(const Value& value);

}  // namespace installer_commons::doc::json
