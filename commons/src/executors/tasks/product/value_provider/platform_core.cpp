/*
 * Copies the first administrator's names and email into Helm values, keeping a missing section
 * apart from a section without an administrator.
 */
#include "executors/tasks/product/value_provider/platform_core.h"

namespace installer_commons::executors::tasks::product::value_provider {

nlohmann::json platform_core_values(const context::InstallContext& context) {
    const auto& section = context.config.platform_core;
    if (!section) return nullptr;
    // Here the key is present with a null value, so an expression can still read adminUser.
    if (!section->admin_user) return {{"adminUser", nullptr}};
    const auto& admin = *section->admin_user;
    return {{"adminUser",
             {{"username", admin.username},
              {"firstName", admin.first_name},
              {"lastName", admin.last_name},
              {"email", admin.email}}}};
}

}  // namespace installer_commons::executors::tasks::product::value_provider
