#include "config/overrides.h"

namespace installer_commons::config {

OverrideCell<std::string> BUNDLE_PATH_OVERRIDE;
OverrideCell<std::string> HARBOR_HOST_OVERRIDE;
OverrideCell<std::string> HARBOR_USERNAME_OVERRIDE;
OverrideCell<util::SecretString> HARBOR_PASSWORD_OVERRIDE;

}  // namespace installer_commons::config
