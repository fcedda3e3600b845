#pragma once
// What a step made of child steps answers for its children as a whole.
#include <cstdint>
#include <optional>
#include <vector>

#include "context/install_context.h"
#include "executors/executor.h"

namespace installer_commons::executors::combinators {

// The children's tool lists joined in child order, duplicates kept.
std::vector<ToolRequirement> joined_required_tools(const std::vector<ExecutorPtr>& children);
// The sum of the estimates of the children that are enabled in this context.
std::uint64_t enabled_estimate(const std::vector<ExecutorPtr>& children, const context::InstallContext& context);
// The children's problems joined in child order; none when no child reports any.
std::optional<ValidationErrors> joined_validation(const std::vector<ExecutorPtr>& children,
                                                  const context::InstallContext& context);

// A step made of child steps run one after the other: it plans one progress step of its own,
// weighing what its enabled children estimate, and answers for its children as a whole. The
// concrete step says who it is, when it has work and what its inputs are.
class SequenceExecutor : public Executor {
public:
    explicit SequenceExecutor(std::vector<ExecutorPtr> children) : children_(std::move(children)) {}

    util::Status execute(context::InstallContext& context) override;
    std::vector<ToolRequirement> required_tools() const override { return joined_required_tools(children_); }
    std::uint64_t estimated_seconds(const context::InstallContext& context) const override {
        return enabled_estimate(children_, context);
    }
    std::vector<ExecutorStep> steps(const context::InstallContext& context) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override {
        return joined_validation(children_, context);
    }

    const std::vector<ExecutorPtr>& children() const { return children_; }

private:
    std::vector<ExecutorPtr> children_;
};

}  // namespace installer_commons::executors::combinators
