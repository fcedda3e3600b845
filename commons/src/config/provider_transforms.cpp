/*
 * Checks CEL transform expressions by compiling each one and then running it once against an empty
 * `data` object. An entry yields at most one problem, and the map check gathers them in key order
 * instead of stopping at the first.
 */
#include "config/provider_transforms.h"

#include <nlohmann/json.hpp>

#include "cel/cel.h"
#include "executors/tasks/product/value_provider/value_transforms.h"

namespace installer_commons::config {

std::optional<TransformError> check_transform_entry(const std::string& target, const std::string& expression) {
    auto program = cel::compile(expression);
    if (!program) return TransformError{target, "invalid CEL: " + program.error().message()};
    auto context = executors::tasks::product::value_provider::bind_cel_data(nlohmann::json::object());
    if (!context) return TransformError{target, context.error().message()};
    auto result = program->evaluate(*context);
    // Other evaluation errors are let through, because real data may hold what the empty object
    // lacks. Writing `name` for `data.name` is wrong for any data.
    if (!result && result.error().kind == cel::EvalError::Kind::undeclared_reference)
        return TransformError{target, "references undeclared variable '" + result.error().name +
                                          "' \u2014 only `data` is available (did you forget the `data.` prefix?)"};
    return std::nullopt;
}

std::vector<TransformError> validate_transform_map(const std::map<std::string, std::string>& transforms) {
    // No target is given, since the problem belongs to the whole map.
    if (transforms.empty()) return {TransformError{std::nullopt, "must not be an empty map"}};
    std::vector<TransformError> problems;
    for (const auto& [target, expression] : transforms)
        if (auto problem = check_transform_entry(target, expression)) problems.push_back(std::move(*problem));
    return problems;
}

}  // namespace installer_commons::config
