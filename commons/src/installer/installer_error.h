#pragma once
// The error of an installation run: the stage that failed and what it failed with.
#include <string>
#include <string_view>

#include "config/config_validation_error.h"
#include "util/error.h"

namespace installer_commons::installer {

class InstallerError {
public:
    // In this order: the telemetry category is looked up by position.
    enum class Kind {
        MissingConfiguration,
        Configuration,
        VmProvisioning,
        KubernetesProvisioning,
        KubeconfigSetup,
        CertManager,
        ProductInstall,
        StateStore,
    };

    InstallerError(Kind kind, util::Error error) : kind_(kind), error_(std::move(error)) {}
    // A configuration problem, held in its printed form.
    static InstallerError configuration(const config::ConfigValidationError& problem) {
        return InstallerError(Kind::Configuration, util::Error(problem.to_string()));
    }

    Kind kind() const { return kind_; }
    const util::Error& error() const { return error_; }
    // The prefix of the kind and the held error's own message (not its causes).
    std::string text() const;
    // The telemetry error category ("vm_provisioning" …).
    std::string_view category() const;
    // The held error with the text above as its message, for the command's answer.
    util::Error as_error() const { return util::Error(text()); }

private:
    Kind kind_;
    util::Error error_;
};

std::string_view installer_error_prefix(InstallerError::Kind kind);
std::string_view installer_error_category(InstallerError::Kind kind);

// Classifies an executor's failure by the executor's display name (exact bytes).
InstallerError error_for_step(std::string_view display_name, util::Error error);

}  // namespace installer_commons::installer
