#pragma once
// The installer the application keeps for its whole life: the installation context, the
// executor pipeline (vm, k8s, kubeconfig, bundle), the state store and the telemetry recorder
// (the same record the context holds). Every use is serialised by the application's installer
// mutex; the run loop holds it for its whole run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/install_context.h"
#include "context/progress.h"
#include "context/store/context_store.h"
#include "executors/executor.h"
#include "executors/tasks/product/models/helm_client.h"
#include "telemetry/recorder.h"
#include "util/error.h"

namespace installer_commons::installer {

struct Installer {
    context::InstallContext context;
    std::vector<executors::ExecutorPtr> executors;
    std::shared_ptr<context::store::ContextStore> store;
    telemetry::TelemetryRecorder telemetry;
};

// What an install command answers: nothing on success, else the exact text for the page.
using InstallAnswer = std::expected<void, std::string>;

// Waits for the given time (the simulated install's pauses).
using PauseFunction = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

struct InstallOptions {
    PauseFunction pause = sleep_pause;
    // How long the helm listing of the forecast may run.
    std::chrono::milliseconds helm_time_limit = executors::tasks::product::models::helm_list_time_limit;
};

// What the run loop does with an executor when it reaches it, by the context as it stands.
enum class StepAction {
    not_selected,    // the configuration's install steps do not select it
    refuse,          // it completed in an earlier run over other inputs: the run fails there
    skip_completed,  // it completed in an earlier run over the same inputs and what it recorded still holds
    omit,            // it has nothing to do
    run,
};
StepAction step_action(const executors::Executor& executor, const context::InstallContext& context);

// The body of the install command once its argument has been read, with the installer lock
// held by the caller for the whole call: the configuration (and a new SSH manager and the
// given reporter) goes into the context, the forecast runs, every planned step is announced
// pending, then the executors run in order (or the simulated install when the document says
// `autoFilledWithMockData: true`), saving the state before the first and after each completed
// one (and whenever a step asks through the context's save_run_state while the executors
// run), and the run is marked completed or failed in the store.
// Failure answers: "Failed to parse config: " + the reader's error (nothing touched),
// "Failed to install: " + the InstallerError text, "Mock install failed at step " + the id.
InstallAnswer run_install(Installer& installer, const nlohmann::json& config,
                          std::shared_ptr<context::ProgressReporter> reporter, const InstallOptions& options = {});

// Saves the configuration and run state; a failure is logged (with what the operator must do)
// and returned.
util::Status save_installer_state(Installer& installer);

// Replaces the context's deployed-chart set with the releases helm lists on the recorded
// cluster, or clears it when there is no earlier run, no cluster or no listing. Never fails.
void forecast_deployed_charts(Installer& installer,
                              std::chrono::milliseconds helm_time_limit = executors::tasks::product::models::helm_list_time_limit);

// The simulated install's pause for a step: 30 ms per second of weight, within 500..4000 ms.
std::chrono::milliseconds mock_step_pause(std::uint64_t weight);

// Walks the planned steps: started, a pause, completed; the step named by INSTALLER_MOCK_FAIL
// (its id, or its index from 0 in decimal) is reported failed instead and ends the walk with
// "Mock install failed at step " + its id.
util::Status simulate_install(const std::vector<executors::ExecutorStep>& steps, context::ProgressReporter& reporter,
                              const PauseFunction& pause);

}  // namespace installer_commons::installer
