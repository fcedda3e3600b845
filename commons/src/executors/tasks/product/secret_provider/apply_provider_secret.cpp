/*
 * Checks both names and the data locally, then sends the namespace and after it the secret, since
 * Kubernetes accepts a namespaced object only in a namespace that exists. The first failure ends
 * the run, so a refused name or value means that no request was sent.
 */
#include "executors/tasks/product/secret_provider/apply_provider_secret.h"

#include <string>

#include "executors/tasks/product/kubernetes_names.h"
#include "executors/tasks/product/secret_provider/provider_secret_objects.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::secret_provider {

util::Status apply_provider_secret(const kube::KubeClient& client, const SecretSpec& spec, SecretData data) {
    const std::string namespace_failure = "Failed to ensure namespace '" + spec.namespace_ + "'";
    const std::string secret_failure = "Failed to apply secret '" + spec.namespace_ + "/" + spec.name + "'";
    if (auto valid = check_namespace_name(spec.namespace_); !valid)
        return util::fail(util::Error(namespace_failure, valid.error()));
    if (auto valid = check_secret_name(spec.name); !valid) return util::fail(util::Error(secret_failure, valid.error()));
    // nlohmann's dump throws on invalid UTF-8; testing here turns that into a returned error,
    // which names the key and not the value.
    for (const auto& [key, value] : data)
        if (!util::is_valid_utf8(value.expose()))
            return util::fail(util::Error(secret_failure, util::Error("the value of '" + key + "' is not valid UTF-8")));

    const kube::ApplyOptions options{std::string(secret_field_manager), /*force=*/true};
    auto ns = client.apply_namespace(spec.namespace_, secret_namespace_object(spec).dump(), options);
    if (!ns) return util::fail(util::Error(namespace_failure, ns.error().to_error()));

    nlohmann::json secret = provider_secret_object(spec, data);
    std::string body = secret.dump();
    // The tree is wiped once its text exists. The text must last through the request and is wiped
    // before the result is examined, so the failure path is covered too.
    wipe_string_data(secret);
    auto applied = client.apply_secret(spec.namespace_, spec.name, body, options);
    util::wipe(body);
    if (!applied) return util::fail(util::Error(secret_failure, applied.error().to_error()));
    return {};
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
