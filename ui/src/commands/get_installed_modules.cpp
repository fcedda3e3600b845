// `get_installed_modules`: the ids of the modules that the run state records as installed.
// Collected under the installer mutex, written after releasing it; no defined order.
#include "commands/bodies.h"

namespace installer_ui::commands {

CommandAnswer get_installed_modules(CommandContext&, InstallerGuard& installer) {
    std::vector<std::string> ids;
    for (const auto& id : (*installer)->context.state.installed_modules) ids.push_back(id.to_string());
    installer.unlock();
    return AnswerJson(ids);
}

}  // namespace installer_ui::commands
