/*
 * Builds the text of a record from field values that callers have already rendered, so a nested
 * record arrives as finished text and is only indented here.
 */
#include "util/debug_text.h"

namespace installer_commons::util {
namespace {

// Indents every line after the first (the first follows the field's key).
std::string indent_continuation(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        // Lines of a record nested two deep pass through here twice, once for each enclosing
        // record, and so end up eight blanks further in.
        if (c == '\n') out += "    ";
    }
    return out;
}

}  // namespace

std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields, DebugLayout layout) {
    std::string out(name);
    // A record without fields is its bare name in both layouts, without braces.
    if (fields.empty()) return out;
    if (layout == DebugLayout::one_line) {
        out += " { ";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out += ", ";
            out += fields[i].key + ": " + fields[i].value;
        }
        return out + " }";
    }
    out += " {\n";
    for (const auto& f : fields) out += "    " + f.key + ": " + indent_continuation(f.value) + ",\n";
    return out + "}";
}

std::string debug_optional(const std::optional<std::string>& rendered) {
    return rendered ? "Some(" + *rendered + ")" : std::string("None");
}

}  // namespace installer_commons::util
