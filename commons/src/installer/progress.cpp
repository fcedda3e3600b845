#include "installer/progress.h"

namespace installer_commons::installer {

std::string_view to_string(ProgressStatus status) {
    switch (status) {
        case ProgressStatus::pending: return "pending";
        case ProgressStatus::started: return "started";
        case ProgressStatus::completed: return "completed";
        case ProgressStatus::failed: return "failed";
        case ProgressStatus::skipped: return "skipped";
    }
    return "pending";
}

nlohmann::ordered_json to_json(const ProgressEvent& event) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = event.id;
    out["name"] = event.name;
    out["status"] = std::string(to_string(event.status));
    if (event.error) out["error"] = *event.error;
    if (event.detail) out["detail"] = *event.detail;
    if (event.weight) out["weight"] = *event.weight;
    return out;
}

void report_progress(ProgressReporter& reporter, std::string_view id, std::string_view name, ProgressStatus status,
                     std::optional<std::string> error, std::optional<std::string> detail,
                     std::optional<std::uint64_t> weight) {
    reporter.report(ProgressEvent{std::string(id), std::string(name), status, std::move(error), std::move(detail), weight});
}

}  // namespace installer_commons::installer
