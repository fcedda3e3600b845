/*
 * Gives progress events their textual and JSON forms and offers a shorthand that builds an event
 * and hands it to a reporter.
 */
#include "context/progress.h"

namespace installer_commons::context {

std::string_view progress_status_text(ProgressStatus status) {
    switch (status) {
        case ProgressStatus::pending: return "pending";
        case ProgressStatus::started: return "started";
        case ProgressStatus::completed: return "completed";
        case ProgressStatus::failed: return "failed";
        case ProgressStatus::skipped: return "skipped";
    }
    // Reached only by a value outside the enumeration. Without a `default` label, compilers can
    // warn about an enumerator the switch misses.
    return "pending";
}

nlohmann::ordered_json progress_event_json(const ProgressEvent& e) {
    // The ordered JSON type keeps insertion order, so the sequence of assignments below fixes the
    // key order of the payload.
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["name"] = e.name;
    j["status"] = progress_status_text(e.status);
    if (e.error) j["error"] = *e.error;
    if (e.detail) j["detail"] = *e.detail;
    if (e.weight) j["weight"] = *e.weight;
    return j;
}

void report_progress(ProgressReporter& reporter, std::string_view id, std::string_view name, ProgressStatus status,
                     std::optional<std::string> error, std::optional<std::string> detail, std::optional<std::uint64_t> weight) {
    // The views are copied into strings, so the event owns its text and a reporter may keep it
    // after the caller's buffers are gone.
    reporter.report(ProgressEvent{std::string(id), std::string(name), status, std::move(error), std::move(detail), weight});
}

}  // namespace installer_commons::context
