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

}  // namespace installer_commons::executors::combinators
