/*
 * Implements the executor interface by returning public fields that a test fills in before the
 * run. The answers ignore the context passed to them, so they do not depend on its configuration.
 * execute and steps also append to the journal, which lets several fakes record one common order
 * of calls.
 */
#pragma once
// A scripted executor for the tests of sequences, composites and plans: fixed answers, and a
// shared journal of the operations that ran.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executors/executor.h"

namespace qv_test {

struct FakeExecutor final : installer_commons::executors::Executor {
    using Context = installer_commons::context::InstallContext;
    using ExecutorStep = installer_commons::executors::ExecutorStep;
    using ToolRequirement = installer_commons::executors::ToolRequirement;
    using ValidationErrors = installer_commons::executors::ValidationErrors;

    std::string display_name = "Fake";
    std::string step_id = "fake";
    bool is_enabled = true;
    std::optional<std::string> failure;  // execute fails with this message
    std::uint64_t seconds = 0;
    std::vector<ExecutorStep> planned;
    std::vector<ToolRequirement> tools;
    std::optional<ValidationErrors> problems;
    // Starts as a private, non-null list because execute and steps append without a null check.
    // Assigning one pointer to several fakes merges their entries.
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();

    std::string_view name() const override { return display_name; }
    std::string id() const override { return step_id; }
    bool enabled(const Context&) const override { return is_enabled; }
    installer_commons::util::Status execute(Context&) override {
        // The entry is written before the failure check, so a failing child still shows as
        // executed.
        journal->push_back("execute " + display_name);
        if (failure) return installer_commons::util::fail(installer_commons::util::Error(*failure));
        return {};
    }
    std::vector<ToolRequirement> required_tools() const override { return tools; }
    std::uint64_t estimated_seconds(const Context&) const override { return seconds; }
    std::vector<ExecutorStep> steps(const Context&) const override {
        // A const method can append here because const covers the pointer, not the list it points
        // to.
        journal->push_back("steps " + display_name);
        return planned;
    }
    bool reports_own_progress() const override { return false; }
    std::optional<ValidationErrors> validate(const Context&) const override { return problems; }
    std::string input_fingerprint(const Context&) const override { return std::string(64, '0'); }
};

}  // namespace qv_test
