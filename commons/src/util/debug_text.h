#pragma once
// The diagnostic text of records, for logs and error reports:
//  - one line:   Name { a: 1, b: "x" }
//  - multi-line: Name {\n    a: 1,\n    b: "x",\n}   (a nested record indented once more)
// Field values are given already rendered (util::debug_quoted for texts, a nested record's
// own text, debug_optional for optional values); secrets are rendered as "[REDACTED]" by the
// record that holds them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::util {

enum class DebugLayout { one_line, multi_line };

struct DebugField {
    std::string key;
    std::string value;
};

std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields, DebugLayout layout);

// "None", or "Some(" + the rendered value + ")".
std::string debug_optional(const std::optional<std::string>& rendered);

}  // namespace installer_commons::util
