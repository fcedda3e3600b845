// `get_installed_module_resources`: the resource needs recorded for the installed modules, in
// the units of the module records. Collected under the installer mutex, written after
// releasing it; no defined member order.
#include "commands/bodies.h"
#include "commands/get_available_modules.h"

namespace installer_ui::commands {

CommandAnswer get_installed_module_resources(CommandContext&, InstallerGuard& installer) {
    std::vector<std::pair<std::string, installer_commons::util::Result<ModuleResources>>> entries;
    for (const auto& [id, resources] : (*installer)->context.state.installed_module_resources)
        entries.emplace_back(id.to_string(), bundle_resources(resources));
    installer.unlock();
    AnswerJson out = AnswerJson::object();
    for (const auto& [id, resources] : entries) {
        if (!resources) return std::unexpected(Json(resources.error().context("module " + id).chain()));
        out[id] = serialize_resources(*resources);
    }
    return out;
}

}  // namespace installer_ui::commands
