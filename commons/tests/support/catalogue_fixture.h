#pragma once
// Helpers for catalogue tests: documents around a module or a chart, and the text of a
// reading error.
#include <string>

#include "executors/tasks/product/bundle.h"

namespace qv_test {

// "<read fine>" when the text reads, else the reader's message.
std::string catalogue_error(const std::string& text);

// A catalogue with one module holding the given lines (each already indented by four
// spaces) after its five required keys; the first extra line is line 7.
std::string module_doc(const std::string& extra_lines);

// A catalogue with one module whose one chart (or operator) is the given flow mapping,
// written on line 8 from column 9 (`charts:` or `operators:` on line 7).
std::string chart_doc(const std::string& flow);
std::string operator_doc(const std::string& flow);

// The path of the small catalogue used by tests: children, dependencies, both operator kinds.
std::string fixture_catalogue_path();

}  // namespace qv_test
