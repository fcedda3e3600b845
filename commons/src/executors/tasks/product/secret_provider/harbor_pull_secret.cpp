/*
 * Builds the Docker client configuration that Kubernetes uses to pull images from a private
 * registry. The provider resolves the credentials, docker_config_json turns them into JSON text,
 * and that text becomes the single entry of the secret's data.
 */
#include "executors/tasks/product/secret_provider/harbor_pull_secret.h"

#include <nlohmann/json.hpp>

#include "config/overrides.h"
#include "context/install_context.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::secret_provider {

util::Result<util::SecretString> docker_config_json(const std::optional<config::HarborCredentials>& credentials) {
    nlohmann::json auths = nlohmann::json::object();
    // Both parts must be empty to count as anonymous: the user "ci" with an empty password still
    // gets an entry, with `auth` made from "ci:".
    if (credentials && !(credentials->username.empty() && credentials->password.empty())) {
        const std::string_view password = credentials->password.expose();
        if (!util::is_valid_utf8(credentials->host) || !util::is_valid_utf8(credentials->username) ||
            !util::is_valid_utf8(password))
            return util::fail("the registry credentials are not valid UTF-8 text");
        std::string pair;
        // Reserving the full length keeps the appends from reallocating, which could leave part of
        // the password in freed memory that the wipe below cannot reach.
        pair.reserve(credentials->username.size() + 1 + password.size());
        pair.append(credentials->username).append(":").append(password);
        auto& entry = auths[credentials->host];
        entry["auth"] = util::base64_encode(pair);
        entry["password"] = std::string(password);
        entry["username"] = credentials->username;
        util::wipe(pair);
    }
    nlohmann::json document = {{"auths", std::move(auths)}};
    std::string text = document.dump();
    util::SecretString out(text);
    util::wipe(text);
    // `auth` is wiped like the password because Base64 is plainly reversible. The loop needs
    // references, as wiping copies would leave the document's own strings intact.
    for (auto& entry : document["auths"]) {
        util::wipe(entry["auth"].get_ref<std::string&>());
        util::wipe(entry["password"].get_ref<std::string&>());
    }
    return out;
}

util::Result<std::optional<SecretData>> HarborPullSecretProvider::secret_data(
    const context::InstallContext& context) const {
    const auto credentials =
        config::resolve_registry_credentials(context.config.settings.harbor, config::registry_overrides());
    SecretData data;
    data.emplace(docker_config_key, QV_TRY(docker_config_json(credentials)));
    return data;
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
