// The `install` command: the run loop of the installer core, under the installer mutex, with
// the window's progress reporter attached for this run.
#include "commands/bodies.h"

#include <memory>

#include "installer/installer.h"
#include "progress/app_progress_reporter.h"

namespace installer_ui::commands {

CommandAnswer install(CommandContext& ctx, InstallerGuard& installer) {
    auto reporter = std::make_shared<progress::AppProgressReporter>(ctx.app);
    auto outcome = installer_commons::installer::run_install(**installer, ctx.args.at("config"), std::move(reporter));
    // The handler keeps the lock until this answer is delivered: a second install starts after it.
    if (!outcome) return std::unexpected(Json(outcome.error()));
    return Json(nullptr);
}

}  // namespace installer_ui::commands
