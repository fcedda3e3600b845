#include "installer/planned_steps.h"

#include "config/install_step.h"

namespace installer_commons::installer {

namespace {

bool selected(const executors::Executor& executor, const context::InstallContext& context) {
    const std::string id = executor.id();
    auto step = config::install_step_from_name(id);
    if (!step || !context.config.install_steps.contains(*step)) return false;
    // A step that completed in an earlier run is announced whatever its enabled check says now:
    // the run reports it as skipped-completed.
    if (context.completed_steps_hashes.contains(id)) return true;
    return executor.enabled(context);
}

}  // namespace

std::optional<executors::ExecutorStep> PlannedSteps::next() {
    while (next_in_current_ >= current_.size()) {
        if (next_executor_ >= executors_->size()) return std::nullopt;
        const auto& executor = *(*executors_)[next_executor_++];
        current_.clear();
        next_in_current_ = 0;
        if (selected(executor, *context_)) current_ = executor.steps(*context_);
    }
    return current_[next_in_current_++];
}

std::optional<executors::ExecutorStep> next_planned_step(PlannedSteps& steps) { return steps.next(); }

std::vector<executors::ExecutorStep> planned_steps(const std::vector<executors::ExecutorPtr>& executors,
                                                   const context::InstallContext& context) {
    std::vector<executors::ExecutorStep> out;
    PlannedSteps walk(executors, context);
    while (auto step = walk.next()) out.push_back(std::move(*step));
    return out;
}

}  // namespace installer_commons::installer
