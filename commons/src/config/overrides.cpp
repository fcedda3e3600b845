/*
 * Defines the process-wide override cells and turns the three registry ones into optional views.
 */
#include "config/overrides.h"

namespace installer_commons::config {

OverrideCell<std::string> BUNDLE_PATH_OVERRIDE;
OverrideCell<std::string> HARBOR_HOST_OVERRIDE;
OverrideCell<std::string> HARBOR_USERNAME_OVERRIDE;
OverrideCell<util::SecretString> HARBOR_PASSWORD_OVERRIDE;

RegistryOverrides registry_overrides() {
    RegistryOverrides out;
    // The views point into the cells' own text, which stays put because a set cell is never
    // replaced.
    if (const auto* host = HARBOR_HOST_OVERRIDE.get()) out.host = *host;
    if (const auto* user = HARBOR_USERNAME_OVERRIDE.get()) out.username = *user;
    if (const auto* password = HARBOR_PASSWORD_OVERRIDE.get()) out.password = password->expose();
    return out;
}

}  // namespace installer_commons::config
