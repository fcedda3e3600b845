#pragma once
// Renders a template tree against a JSON context, with strict undefined values.
#include <string>

#include <nlohmann/json.hpp>

#include "template/ast.h"

namespace installer_commons::template_engine {

// Appends the output to `out`; `name` is the template's, for error locations.
util::Status render_tree(const Node& root, const nlohmann::json& context, const std::string& name, std::string& out);

}  // namespace installer_commons::template_engine
