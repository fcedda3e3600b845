/*
 * Drives an installation from the submitted JSON to the final answer. run_install puts the parsed
 * configuration into the shared context, forecasts deployed charts, announces the planned steps as
 * pending and then either simulates them or runs the executors. Before each executor, step_action
 * weighs the selection, the stored hashes and the current state to decide what happens to it.
 * Hashes are saved after every completed step, so an interrupted installation can continue where
 * it stopped, and they are cleared once all executors have been passed.
 */
#include "installer/installer.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/install_step.h"
#include "installer/installer_error.h"
#include "installer/planned_steps.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_commons::installer {

QV_LOG_TARGET("installer_commons::installer::installer")

using context::ProgressStatus;
using executors::Executor;
using executors::ExecutorStep;
namespace helm = executors::tasks::product::models;

namespace {

// Only a JSON boolean true switches the simulation on. A missing key, the string "true" or the
// number 1 all read as false.
bool mock_flag(const nlohmann::json& config) {
    if (!config.is_object()) return false;
    const auto it = config.find("autoFilledWithMockData");
    return it != config.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A negative count would turn into a huge number in the unsigned cast below, so it is reported
    // as 0.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void report_failed(context::ProgressReporter& reporter, std::string_view id, std::string_view name, const util::Error& e) {
    context::report_progress(reporter, id, name, ProgressStatus::failed, e.message(), e.debug());
}

// Runs the executors after the first save; answers the error that ends the run.
std::optional<InstallerError> run_executors(Installer& installer) {
    auto& context = installer.context;
    auto& reporter = *context.progress_reporter;

    for (const auto& executor : installer.executors) {
        const std::string name(executor->name());
        const std::string id = executor->id();
        // Executors that report their own progress get no started, completed or failed report from
        // the execution part of this loop. Refused and skipped ones are still reported here,
        // because their execute is not called.
        const bool own_progress = executor->reports_own_progress();

        // Decided only when the executor is reached, so whatever earlier steps wrote into the
        // context already counts. The vm step, for example, is omitted if the state holds machines
        // by then.
        const StepAction action = step_action(*executor, context);
        if (action == StepAction::not_selected) continue;
        if (action == StepAction::refuse) {
            util::Error refusal("Executor '" + name +
                                "' already completed in a previous run but the configuration has changed. "
                                "Completed steps cannot be re-run automatically. Please use old values or remove "
                                "the state directory for fresh installation.");
            report_failed(reporter, id, name, refusal);
            auto error = error_for_step(name, std::move(refusal));
            // No duration is given because the step was never started.
            installer.telemetry.record_failure(id, name, error.category(), std::nullopt);
            return error;
        }
        if (action == StepAction::skip_completed) {
            QV_INFO("Executor: {} already completed with matching config, skipping", name);
            for (const auto& s : executor->steps(context))
                context::report_progress(reporter, s.id, s.name, ProgressStatus::completed);
            installer.telemetry.record_step({id, name, telemetry::StepOutcome::skipped, std::nullopt, std::nullopt});
            continue;
        }
        // A stored hash can get this far only if it matched and the recorded results were found
        // unusable; the refused and skipped cases have already left this iteration.
        if (context.completed_steps_hashes.contains(id))
            QV_INFO("Executor: {} completed before with matching config, but what it recorded is gone; running it again",
                    name);
        if (action == StepAction::omit) {
            QV_INFO("Executor: {} omitted", name);
            installer.telemetry.record_step({id, name, telemetry::StepOutcome::skipped, std::nullopt, std::nullopt});
            continue;
        }

        // Taken before execute, which works on the same context, so the hash stored on success
        // describes the inputs the step started with and not what it changed.
        const std::string fingerprint = executor->input_fingerprint(context);
        QV_INFO("Executor: {} started", name);
        if (!own_progress) context::report_progress(reporter, id, name, ProgressStatus::started);
        const auto start = std::chrono::steady_clock::now();
        auto result = executor->execute(context);

        if (result) {
            if (!own_progress) context::report_progress(reporter, id, name, ProgressStatus::completed);
            installer.telemetry.record_step(
                {id, name, telemetry::StepOutcome::completed, elapsed_ms(start), std::nullopt});
            // The hash goes into the context before the save so that the saved state includes it.
            // Assigning also replaces the old entry of a step that had to run again. If the save
            // fails, the run ends with a state store error although the step itself succeeded.
            context.completed_steps_hashes.insert_or_assign(id, fingerprint);
            if (auto saved = save_installer_state(installer); !saved)
                return InstallerError(InstallerError::Kind::StateStore, std::move(saved).error());
            continue;
        }

        const util::Error failure = std::move(result).error();
        const std::uint64_t duration = elapsed_ms(start);
        QV_ERROR("Executor '{}' failed: {}", name, failure.chain());
        if (!own_progress) report_failed(reporter, id, name, failure);
        auto error = error_for_step(name, failure);
        installer.telemetry.record_failure(id, name, error.category(), duration);
        // Failing to record the failure is only logged, so the caller still gets the step's own
        // error.
        if (auto marked = installer.store->mark_failed(context); !marked)
            QV_WARN("Failed to record failure status in store: {}", marked.error().message());
        return error;
    }

    // Cleared before mark_completed, so the context handed to the store has no hashes. A later run
    // on this installer then finds no earlier completions, and each selected step depends on
    // enabled() alone.
    context.completed_steps_hashes = context::StepHashes{};
    if (auto marked = installer.store->mark_completed(context); !marked) {
        QV_ERROR("Failed to record completed status in store, requires manual intervention: {}",
                 marked.error().message());
        return InstallerError(InstallerError::Kind::StateStore, std::move(marked).error());
    }
    return std::nullopt;
}

}  // namespace

// The checks go from selection to stored hash to enabled(), and the first that settles the matter
// wins. If the stored hash is "a" and the fingerprint is now "b", the answer is refuse, even where
// enabled() would have said there is nothing to do.
StepAction step_action(const Executor& executor, const context::InstallContext& context) {
    const auto step = config::install_step_from_name(executor.id());
    const config::InstallSteps& selected = context.config.install_steps;
    // An id that is no known install step and an empty selection both count as not selected; an
    // empty selection does not mean every step.
    if (!step || selected.empty() || !selected.contains(*step)) return StepAction::not_selected;
    if (const auto stored = context.completed_steps_hashes.find(executor.id());
        stored != context.completed_steps_hashes.end()) {
        if (stored->second != executor.input_fingerprint(context)) return StepAction::refuse;
        // Otherwise it runs again, as on a first run, when what it recorded is gone.
        if (executor.recorded_results_usable(context)) return StepAction::skip_completed;
    }
    return executor.enabled(context) ? StepAction::run : StepAction::omit;
}

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

util::Status save_installer_state(Installer& installer) {
    auto saved = installer.store->save_config(installer.context);
    if (!saved) {
        QV_ERROR(
            "Failed to save installer state to the store: {}. The installation state was not persisted successfully "
            "and may be incomplete or stale. Manual intervention is required before retrying: inspect or repair the "
            "state directory, or remove it to start fresh.",
            saved.error().message());
    }
    return saved;
}

void forecast_deployed_charts(Installer& installer, std::chrono::milliseconds helm_time_limit) {
    auto& context = installer.context;
    // Without saved state or a recorded cluster there is nothing to ask, so helm is not contacted
    // at all.
    if (!installer.store->has_state()) {
        QV_DEBUG("No previous installation — forecasting every chart as new");
        context.deployed_charts.reset();
        return;
    }
    if (!context.state.kubernetes_cluster) {
        QV_DEBUG("No Kubernetes cluster in state yet — forecasting every chart as new");
        context.deployed_charts.reset();
        return;
    }
    // The client (and a kubeconfig file written for it) lives until the forecast ends.
    auto client = helm::create_helm_client(*context.state.kubernetes_cluster);
    if (!client) {
        QV_WARN("Could not create a Helm client to list deployed charts: {}", client.error().text());
        // What an earlier forecast found may no longer hold; plan every chart as new.
        context.deployed_charts.reset();
        return;
    }
    auto charts = helm::list_deployed_charts(*client, helm_time_limit);
    if (!charts) {
        QV_WARN("Could not list the deployed charts ({}) — forecasting every chart as new", charts.error().text());
        context.deployed_charts.reset();
        return;
    }
    QV_DEBUG("Forecasting against {} deployed chart(s)", charts->size());
    // A listing that finds no charts is stored as an empty result, which differs from the reset
    // value left by the other exits.
    context.deployed_charts = std::move(*charts);
}

std::chrono::milliseconds mock_step_pause(std::uint64_t weight) {
    constexpr std::uint64_t floor_ms = 500, ceiling_ms = 4000;
    // The weight is compared before multiplying, so a huge value cannot overflow. The limit is
    // 4000 / 30 = 133: weight 133 gives 3990 ms and 134 goes straight to 4000. Weight 10 gives 300
    // ms, which the clamp raises to 500.
    const std::uint64_t ms = weight > ceiling_ms / 30 ? ceiling_ms : weight * 30;
    return std::chrono::milliseconds(std::clamp(ms, floor_ms, ceiling_ms));
}

util::Status simulate_install(const std::vector<ExecutorStep>& steps, context::ProgressReporter& reporter,
                              const PauseFunction& pause) {
    static constexpr const char* variable = "INSTALLER_MOCK_FAIL";
    std::optional<std::string> fail_at;
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (const char* value = std::getenv(variable); value && util::is_valid_utf8(value)) fail_at = value;

    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        context::report_progress(reporter, step.id, step.name, ProgressStatus::started);
        pause(mock_step_pause(step.weight));
        // With the value "2" the third step fails, and with "vm" the step of that id. The chosen
        // step has already been reported started and had its pause, and later steps get no further
        // report.
        if (fail_at && (*fail_at == step.id || *fail_at == std::to_string(i))) {
            context::report_progress(reporter, step.id, step.name, ProgressStatus::failed,
                                     std::string("Mock failure for UI testing"),
                                     "Triggered by " + std::string(variable) + ".");
            return util::fail("Mock install failed at step " + step.id);
        }
        context::report_progress(reporter, step.id, step.name, ProgressStatus::completed);
    }
    return {};
}

InstallAnswer run_install(Installer& installer, const nlohmann::json& config_value,
                          std::shared_ptr<context::ProgressReporter> reporter, const InstallOptions& options) {
    const bool mock = mock_flag(config_value);
    // Parsing comes before any change to the installer, so a rejected document leaves the previous
    // context as it was.
    auto config = config::read_config_json(config_value);
    if (!config) return std::unexpected("Failed to parse config: " + config.error().chain());

    auto& context = installer.context;
    // The context lets go of the old manager before the new one is created. The new one is built
    // from *config, so this must happen before the configuration is moved out on the line that
    // follows it.
    context.ssh_manager.reset();
    context.ssh_manager = context::new_ssh_manager(*config);
    context.config = std::move(*config);
    context.progress_reporter.reset();
    // A null reporter is replaced by one that does nothing, because the code below and
    // run_executors dereference the pointer without a check.
    context.progress_reporter = reporter ? std::move(reporter) : std::make_shared<context::NoopProgressReporter>();

    // Comes before planned_steps, which is given the same context, so the plan can take the
    // deployed charts into account. A simulated run skips it and does not contact a cluster.
    if (!mock) forecast_deployed_charts(installer, options.helm_time_limit);

    const std::vector<ExecutorStep> planned = planned_steps(installer.executors, installer.context);
    for (const auto& step : planned)
        context::report_progress(*context.progress_reporter, step.id, step.name, ProgressStatus::pending, std::nullopt,
                                 std::nullopt, step.weight);

    // The simulation returns before the first save, so it leaves the store unwritten, though the
    // context already holds the new configuration.
    if (mock) {
        auto simulated = simulate_install(planned, *context.progress_reporter, options.pause);
        if (!simulated) return std::unexpected(simulated.error().message());
        return {};
    }

    std::optional<InstallerError> error;
    // Steps may save the state themselves while this run lasts.
    context.save_run_state = [&installer](const context::InstallContext&) { return save_installer_state(installer); };
    // Saved before any executor runs: if the state cannot be written, the run ends before any step
    // has changed anything.
    if (auto saved = save_installer_state(installer); !saved)
        error = InstallerError(InstallerError::Kind::StateStore, std::move(saved).error());
    else
        error = run_executors(installer);
    // The callback refers to the installer by reference and is meant for this run only. Errors are
    // held in a variable instead of returned at once, so that both outcomes pass through this
    // reset.
    context.save_run_state = nullptr;

    if (error) return std::unexpected("Failed to install: " + error->text());
    return {};
}

}  // namespace installer_commons::installer
