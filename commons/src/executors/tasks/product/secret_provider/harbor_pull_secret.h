#pragma once
// The `harbor-pull-secret` provider: the container-registry credentials as the one key
// `.dockerconfigjson` of an image-pull secret.
#include <optional>

#include "config/registry_credentials.h"
#include "executors/tasks/product/secret_provider/secret_provider.h"

namespace installer_commons::executors::tasks::product::secret_provider {

inline constexpr const char* harbor_pull_secret_provider_id = "harbor-pull-secret";
inline constexpr const char* docker_config_key = ".dockerconfigjson";

// The compact JSON text {"auths":{<host>:{"auth":…,"password":…,"username":…}}}, where `auth`
// is the Base64 of "user:password". No credentials, or an empty user name together with an
// empty password (anonymous access), give {"auths":{}}. Fails, naming no value, when a
// credential is not valid UTF-8.
util::Result<util::SecretString> docker_config_json(const std::optional<config::HarborCredentials>& credentials);

class HarborPullSecretProvider : public SecretProvider {
public:
    using SecretProvider::SecretProvider;
    // The credentials resolved from the configuration's `harbor` settings, the options and
    // the environment (at each call); never none.
    util::Result<std::optional<SecretData>> secret_data(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::product::secret_provider
