#pragma once
// One step of an installation: it names itself, says whether it has work to do, runs,
// estimates its duration, plans its progress steps, checks the configuration and fingerprints
// the inputs it depends on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_validation_error.h"
#include "context/install_context.h"
#include "util/error.h"

namespace installer_commons::executors {

// One unit of progress: the phase id the events carry, its display name and its expected
// seconds.
struct ExecutorStep {
    std::string id;
    std::string name;
    std::uint64_t weight = 0;
    bool operator==(const ExecutorStep&) const = default;
};

// An external program an executor needs, and how it is obtained.
struct ToolRequirement {
    struct ArchiveUrl {
        std::string url;
        bool operator==(const ArchiveUrl&) const = default;
    };
    struct ExecutableUrl {
        std::string url;
        bool operator==(const ExecutableUrl&) const = default;
    };
    struct InstallCommand {
        std::string command;
        bool operator==(const InstallCommand&) const = default;
    };
    std::variant<ArchiveUrl, ExecutableUrl, InstallCommand> install;
    std::string name;
    std::vector<std::string> version_args;
    std::optional<std::string> min_version;
    bool operator==(const ToolRequirement&) const = default;
};

using ValidationErrors = std::vector<config::ConfigValidationError>;

class Executor {
public:
    virtual ~Executor() = default;
    virtual std::string_view name() const = 0;
    virtual std::string id() const = 0;
    // False: nothing to do, the step is omitted.
    virtual bool enabled(const context::InstallContext& context) const = 0;
    // Runs the step on the calling thread; every blocking call inside carries its own limit.
    virtual util::Status execute(context::InstallContext& context) = 0;
    virtual std::vector<ToolRequirement> required_tools() const = 0;
    virtual std::uint64_t estimated_seconds(const context::InstallContext& context) const = 0;
    virtual std::vector<ExecutorStep> steps(const context::InstallContext& context) const = 0;
    // True only for an executor whose steps report their own progress events.
    virtual bool reports_own_progress() const = 0;
    // Nothing when the configuration is fine, else a non-empty list of problems.
    virtual std::optional<ValidationErrors> validate(const context::InstallContext& context) const = 0;
    // 64 lower-case hexadecimal digits over the step's inputs.
    virtual std::string input_fingerprint(const context::InstallContext& context) const = 0;
    // Whether what the step recorded in an earlier run can still be used. A step that completed
    // with the same fingerprint is skipped only then; otherwise it runs again (its result may
    // be a file that lived only as long as the process that made it).
    virtual bool recorded_results_usable(const context::InstallContext&) const { return true; }
};

using ExecutorPtr = std::unique_ptr<Executor>;

}  // namespace installer_commons::executors
