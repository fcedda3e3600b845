#pragma once
// The vocabulary in which an installation run tells the window what it does: one event per
// step status change, handed to a reporter. The window's reporter turns each event into the
// "install-progress" event of the page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer_commons::installer {

enum class ProgressStatus { pending, started, completed, failed, skipped };

std::string_view to_string(ProgressStatus status);

struct ProgressEvent {
    std::string id;
    std::string name;
    ProgressStatus status = ProgressStatus::pending;
    std::optional<std::string> error;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> weight;

    bool operator==(const ProgressEvent&) const = default;
};

// {"id","name","status"[,"error"][,"detail"][,"weight"]} in this order; absent members are
// left out, never written as null.
nlohmann::ordered_json to_json(const ProgressEvent& event);

class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    // Never fails towards the caller; returns once the event has been handed on.
    virtual void report(ProgressEvent event) = 0;
};

class NoopProgressReporter final : public ProgressReporter {
public:
    void report(ProgressEvent) override {}
};

void report_progress(ProgressReporter& reporter, std::string_view id, std::string_view name, ProgressStatus status,
                     std::optional<std::string> error = std::nullopt, std::optional<std::string> detail = std::nullopt,
                     std::optional<std::uint64_t> weight = std::nullopt);

}  // namespace installer_commons::installer
