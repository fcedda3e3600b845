#pragma once
// The installation telemetry record: collected for the life of the installer, completed and
// copied by the telemetry command, sent only when the operator agreed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::telemetry {

enum class StepOutcome { completed, skipped, failed };
std::string_view step_outcome_text(StepOutcome outcome);

struct TelemetryStep {
    std::string id;
    std::string name;
    StepOutcome outcome = StepOutcome::completed;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> error_category;

    bool operator==(const TelemetryStep&) const = default;
};

struct TelemetryBundle {
    std::string name;
    std::string version;
    bool operator==(const TelemetryBundle&) const = default;
};

struct TelemetryDependency {
    std::string name;
    std::optional<std::string> version;
    bool operator==(const TelemetryDependency&) const = default;
};

struct TelemetryEvent {
    std::string installer_version;
    std::string deployment_id;
    std::optional<std::string> install_mode;
    std::optional<std::string> install_kind;
    std::optional<std::string> provider;
    std::vector<TelemetryBundle> bundles;
    std::optional<std::string> ssl_option;
    std::optional<std::uint64_t> vm_count;
    std::optional<std::uint64_t> k8s_cluster_size;
    std::optional<std::string> k8s_version;
    std::optional<std::string> domain;
    std::vector<TelemetryStep> steps;
    std::vector<TelemetryDependency> dependencies;
    std::vector<std::string> validation_errors;
    std::optional<std::string> failed_step;
    std::optional<std::string> error_category;
    // Raised by the product step after each module: charts deployed, and those of them whose
    // release existed before. Kept for the run; the data-lake record does not carry them.
    std::uint32_t charts_deployed = 0;
    std::uint32_t charts_already_present = 0;

    bool operator==(const TelemetryEvent&) const = default;
};

// A shared, lock-guarded TelemetryEvent. Copies of the handle share one record.
class TelemetryRecorder {
public:
    TelemetryRecorder() : shared_(std::make_shared<Shared>()) {}

    void record_step(TelemetryStep step);
    // Records a failed executor: the failed step and the error category (the installation
    // error's, "vm_provisioning" …) replace earlier ones, and the step is appended with the
    // category and the duration (absent when it never ran).
    void record_failure(std::string_view id, std::string_view name, std::string_view error_category,
                        std::optional<std::uint64_t> duration_ms);

    // Runs `f` on the record under the lock (short updates and copies only, never a wait).
    template <typename F>
    auto with_event(F&& f) const {
        std::lock_guard lock(shared_->mutex);
        return f(shared_->event);
    }
    TelemetryEvent snapshot() const {
        return with_event([](const TelemetryEvent& e) { return e; });
    }
    // One deployed chart; `existed` when its release was there before the run.
    void count_chart(bool existed) {
        with_event([existed](TelemetryEvent& e) {
            ++e.charts_deployed;
            if (existed) ++e.charts_already_present;
        });
    }

private:
    struct Shared {
        std::mutex mutex;
        TelemetryEvent event;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace installer_commons::telemetry
