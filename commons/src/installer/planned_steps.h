#pragma once
// The steps a run announces as pending before it starts: for each executor that the
// configuration's install steps select and that has work to do (or completed in an earlier
// run), the progress steps it plans, in pipeline order.
#include <cstddef>
#include <optional>
#include <vector>

#include "context/install_context.h"
#include "executors/executor.h"

namespace installer_commons::installer {

// Walks the executor list once. Each executor's steps are asked for when the walk reaches it,
// so they reflect the context at that moment. The list and the context must outlive the walk.
class PlannedSteps {
public:
    PlannedSteps(const std::vector<executors::ExecutorPtr>& executors, const context::InstallContext& context)
        : executors_(&executors), context_(&context) {}

    // The next planned step, or none at the end.
    std::optional<executors::ExecutorStep> next();

private:
    const std::vector<executors::ExecutorPtr>* executors_;
    const context::InstallContext* context_;
    std::size_t next_executor_ = 0;
    std::vector<executors::ExecutorStep> current_;
    std::size_t next_in_current_ = 0;
};

// The next planned step of the walk, or none at its end.
std::optional<executors::ExecutorStep> next_planned_step(PlannedSteps& steps);

// The whole plan.
std::vector<executors::ExecutorStep> planned_steps(const std::vector<executors::ExecutorPtr>& executors,
                                                   const context::InstallContext& context);

}  // namespace installer_commons::installer
