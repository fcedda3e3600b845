#include "telemetry/recorder.h"

namespace installer_commons::telemetry {

std::string_view step_outcome_text(StepOutcome outcome) {
    switch (outcome) {
        case StepOutcome::completed: return "completed";
        case StepOutcome::skipped: return "skipped";
        case StepOutcome::failed: return "failed";
    }
    return "completed";
}

void TelemetryRecorder::record_step(TelemetryStep step) {
    with_event([&](TelemetryEvent& e) { e.steps.push_back(std::move(step)); });
}

void TelemetryRecorder::record_failure(std::string_view id, std::string_view name, std::string_view error_category,
                                       std::optional<std::uint64_t> duration_ms) {
    std::string category(error_category);
    with_event([&](TelemetryEvent& e) {
        e.failed_step = std::string(name);
        e.error_category = category;
    });
    record_step(TelemetryStep{std::string(id), std::string(name), StepOutcome::failed, duration_ms, category});
}

}  // namespace installer_commons::telemetry
