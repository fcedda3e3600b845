/*
 * Tries out transform expressions before deployment by compiling each one and evaluating it once
 * against an empty object. Problems are gathered with their target path over a whole map, then
 * wrapped as configuration errors that carry the scope of that map. The evaluated value itself is
 * discarded; only the way an evaluation fails matters.
 */
#include "config/validation/provider_transforms.h"

#include <nlohmann/json.hpp>

#include "cel/cel.h"

namespace installer_commons::config::validation {

std::optional<TransformError> check_transform_entry(const std::string& target, const std::string& expression) {
    auto program = cel::compile(expression);
    if (!program) return TransformError{target, "invalid CEL: " + program.error().message()};
    // The same binding as at deployment: `data` alone, here an empty object.
    auto data = cel::from_json(nlohmann::json::object());
    if (!data) return TransformError{target, "failed to bind CEL variable 'data': " + data.error().message()};
    cel::Context context;
    context.set("data", std::move(*data));
    auto result = program->evaluate(context);
    // With the empty object bound, `data.host` fails on a missing member and passes, while a bare
    // `host` fails as an undeclared name and is reported. Only the name at which the evaluation
    // stops is seen.
    if (!result && result.error().kind == cel::EvalError::Kind::undeclared_reference)
        return TransformError{target, "references undeclared variable '" + result.error().name +
                                          "' \u2014 only `data` is available (did you forget the `data.` prefix?)"};
    return std::nullopt;
}

std::vector<TransformError> validate_transform_map(const std::map<std::string, std::string>& transforms) {
    // The problem belongs to no entry, so it has no target; an empty result would mean the map is
    // usable.
    if (transforms.empty()) return {TransformError{std::nullopt, "must not be an empty map"}};
    std::vector<TransformError> problems;
    // Goes on after a problem, so one run reports each faulty entry, at most one problem apiece.
    for (const auto& [target, expression] : transforms)
        if (auto problem = check_transform_entry(target, expression)) problems.push_back(std::move(*problem));
    return problems;
}

std::vector<ConfigValidationError> transform_errors_to_config_errors(const std::string& scope,
                                                                     const std::vector<TransformError>& problems) {
    std::vector<ConfigValidationError> errors;
    errors.reserve(problems.size());
    for (const auto& p : problems)
        errors.emplace_back(ConfigValidationError::InvalidProviderTransform{scope, p.target, p.message});
    return errors;
}

}  // namespace installer_commons::config::validation
