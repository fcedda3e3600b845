/*
 * Answers for a group of child steps as if they were one: tool lists and validation problems are
 * joined in child order and time estimates are added up. SequenceExecutor builds on these helpers
 * and hands its children to run_sequence for the actual work.
 */
#include "executors/combinators/composite.h"

#include "executors/combinators/sequence.h"

namespace installer_commons::executors::combinators {

std::vector<ToolRequirement> joined_required_tools(const std::vector<ExecutorPtr>& children) {
    std::vector<ToolRequirement> tools;
    for (const auto& child : children) {
        auto own = child->required_tools();
        tools.insert(tools.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
    return tools;
}

std::uint64_t enabled_estimate(const std::vector<ExecutorPtr>& children, const context::InstallContext& context) {
    std::uint64_t seconds = 0;
    for (const auto& child : children)
        if (child->enabled(context)) seconds += child->estimated_seconds(context);
    return seconds;
}

// Asks every child, enabled or not, unlike enabled_estimate.
std::optional<ValidationErrors> joined_validation(const std::vector<ExecutorPtr>& children,
                                                  const context::InstallContext& context) {
    ValidationErrors errors;
    for (const auto& child : children) {
        auto own = child->validate(context);
        if (!own) continue;
        errors.insert(errors.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
    }
    if (errors.empty()) return std::nullopt;
    return errors;
}

util::Status SequenceExecutor::execute(context::InstallContext& context) { return run_sequence(children_, context); }

// The weight is the enabled children's sum, so it follows the context; with no child enabled it is
// 0.
std::vector<ExecutorStep> SequenceExecutor::steps(const context::InstallContext& context) const {
    return {ExecutorStep{id(), std::string(name()), estimated_seconds(context)}};
}

}  // namespace installer_commons::executors::combinators
