/*
 * Evaluates expressions over a bound JSON value and writes their results into a base document at
 * dotted paths. Each expression is compiled, run and converted in turn, and a failure at any stage
 * becomes an error that quotes the expression.
 */
#include "executors/tasks/product/value_provider/value_transforms.h"

#include <string_view>
#include <vector>

#include "util/text.h"

namespace installer_commons::executors::tasks::product::value_provider {

util::Result<cel::Context> bind_cel_data(const nlohmann::json& data) {
    auto value = cel::from_json(data);
    if (!value) return util::fail("failed to bind CEL variable 'data': " + value.error().message());
    cel::Context context;
    context.set("data", std::move(*value));
    return context;
}

util::Result<nlohmann::json> evaluate_to_json(const std::string& expression, const cel::Context& context) {
    auto program = cel::compile(expression);
    if (!program) return util::fail("invalid CEL expression '" + expression + "': " + program.error().message());
    auto result = program->evaluate(context);
    if (!result) return util::fail("CEL expression '" + expression + "' failed to evaluate: " + result.error().message);
    auto json = cel::to_json(*result);
    if (!json) return util::fail("CEL expression '" + expression + "' produced a non-JSON value: " + json.error().message());
    return std::move(*json);
}

namespace {


}  // namespace

util::Result<nlohmann::json> apply_value_transforms(const TransformMap& transforms, const cel::Context& context,
                                                    nlohmann::json base) {
    // Expressions read the context, not base, so no entry sees what an earlier one wrote. Order
    // still matters for overlapping paths: with "a" giving 5 and "a.b" giving 1, "a" is written
    // first, then its 5 is replaced by an object, leaving {"a":{"b":1}}.
    for (const auto& [target, expression] : transforms) {
        nlohmann::json result = QV_TRY(evaluate_to_json(expression, context));
        const auto segments = util::split(target, '.');
        nlohmann::json* node = &base;
        // Walks all segments but the last: "a.b.c" descends through a and b, while "a" skips the
        // loop and writes directly into base.
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            if (!node->is_object()) *node = nlohmann::json::object();
            auto it = node->find(std::string(segments[i]));
            if (it == node->end()) it = node->emplace(std::string(segments[i]), nlohmann::json::object()).first;
            node = &*it;
        }
        // The loop checks a node only before descending from it, so the node it ends on, or a base
        // that is null, still needs this check.
        if (!node->is_object()) *node = nlohmann::json::object();
        (*node)[std::string(segments.back())] = std::move(result);
    }
    return base;
}

util::Result<nlohmann::json> apply_value_transforms(const std::optional<TransformMap>& transforms,
                                                    const cel::Context& context, nlohmann::json base) {
    if (!transforms) return base;
    return apply_value_transforms(*transforms, context, std::move(base));
}

}  // namespace installer_commons::executors::tasks::product::value_provider
