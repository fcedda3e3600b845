#pragma once
// A step that plans one progress step of its own, under its own id and display name, and has
// work to do whenever its parent runs it. The concrete step runs, estimates and fingerprints;
// it declares tools and checks the configuration only when it has any.
#include <string>
#include <string_view>
#include <vector>

#include "executors/executor.h"

namespace installer_commons::executors {

class SingleStepExecutor : public Executor {
public:
    SingleStepExecutor(std::string_view display_name, std::string_view step_id)
        : display_name_(display_name), step_id_(step_id) {}

    std::string_view name() const override { return display_name_; }
    std::string id() const override { return std::string(step_id_); }
    bool enabled(const context::InstallContext&) const override { return true; }
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    std::vector<ExecutorStep> steps(const context::InstallContext& context) const override {
        return {ExecutorStep{id(), std::string(name()), estimated_seconds(context)}};
    }
    bool reports_own_progress() const override { return false; }
    std::optional<ValidationErrors> validate(const context::InstallContext&) const override { return std::nullopt; }

private:
    std::string_view display_name_;
    std::string_view step_id_;
};

}  // namespace installer_commons::executors
