#pragma once
// Progress events: how an installation run tells the window what it does.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer_commons::context {

enum class ProgressStatus { pending, started, completed, failed, skipped };

std::string_view progress_status_text(ProgressStatus status);

struct ProgressEvent {
    std::string id;
    std::string name;
    ProgressStatus status = ProgressStatus::pending;
    std::optional<std::string> error;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> weight;

    bool operator==(const ProgressEvent&) const = default;
};

// The JSON payload of the window event "install-progress": id, name, status, then error,
// detail and weight only when present.
nlohmann::ordered_json progress_event_json(const ProgressEvent& event);

class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    virtual void report(ProgressEvent event) = 0;
};

class NoopProgressReporter final : public ProgressReporter {
public:
    void report(ProgressEvent) override {}
};

void report_progress(ProgressReporter& reporter, std::string_view id, std::string_view name, ProgressStatus status,
                     std::optional<std::string> error = std::nullopt, std::optional<std::string> detail = std::nullopt,
                     std::optional<std::uint64_t> weight = std::nullopt);

}  // namespace installer_commons::context
