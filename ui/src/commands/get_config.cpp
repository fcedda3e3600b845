// `get_config`: the installer's current configuration in the document's JSON form, so that the
// wizard can fill its steps from it. The configuration is copied under the installer mutex and
// written after releasing it.
#include "commands/bodies.h"
#include "config/config.h"

namespace installer_ui::commands {

CommandAnswer get_config(CommandContext&, InstallerGuard& installer) {
    installer_commons::config::Config copy = (*installer)->context.config;
    installer.unlock();
    auto text = installer_commons::config::write_config_json(copy);
    if (!text) return std::unexpected(Json("JSON error: " + text.error().chain()));
    // The writer's compact text, read back with its member order kept.
    return AnswerJson::parse(*text);
}

}  // namespace installer_ui::commands
