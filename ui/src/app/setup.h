#pragma once
// The application's set-up: run once, on the main thread, before the page's first command.
#include <memory>
#include <optional>

#include "app/app.h"
#include "installer/builder.h"
#include "util/error.h"

namespace installer_ui::app {

// The start-up flag that the update check reads.
struct StartupSettings {
    bool ignore_update = false;
};

// Reads the parsed command line (nothing when it was rejected): each of bundle, harbor-host,
// harbor-username and harbor-password given with a text goes, once, into its process-wide
// override cell; answers the start-up flag (ignore-update given as true).
StartupSettings apply_command_line(const std::optional<CliMatches>& matches);

// The set-up hook: the command line, StartupSettings, the installer (built while the caller
// waits) and the installer mutex, all as managed state of `app`. Fails only when the installer
// cannot be built; the caller then stops the start in order with that text.
// `overrides` serve the test-support programs only; the application passes none.
installer_commons::util::Status setup_app(const std::shared_ptr<App>& app,
                                          const installer_commons::installer::PipelineOverrides& overrides = {});

}  // namespace installer_ui::app
