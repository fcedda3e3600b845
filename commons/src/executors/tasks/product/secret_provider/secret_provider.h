#pragma once
// A source of Kubernetes secrets for chart deployment, registered in the installation context
// under its provider id by the product executor. A provider is the catalogue's declaration of
// its secret (namespace, name, type, mapping, annotations, labels) and the rule that fills the
// secret's data from the configuration.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executors/tasks/product/provider_config.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::context {
struct InstallContext;
}

namespace installer_commons::executors::tasks::product::secret_provider {

// Data key -> value, in ascending byte order of the keys. The values are plain texts, held as
// secrets: they never reach a log, an error text or a progress event.
using SecretData = std::map<std::string, util::SecretString>;

// What `provide` hands to the deployer: the provider's own declaration and the final data.
struct ProvidedSecret {
    const SecretSpec* spec = nullptr;
    SecretData data;
};

class SecretProvider {
public:
    explicit SecretProvider(SecretSpec spec) : spec_(std::move(spec)) {}
    virtual ~SecretProvider() = default;
    SecretProvider(const SecretProvider&) = delete;
    SecretProvider& operator=(const SecretProvider&) = delete;

    const SecretSpec& spec() const { return spec_; }
    // The secret's data before the mapping; none when this installation needs no such secret.
    virtual util::Result<std::optional<SecretData>> secret_data(const context::InstallContext& context) const = 0;
    // The data reshaped by the declaration's mapping, when it has one; none passes through.
    util::Result<std::optional<ProvidedSecret>> provide(const context::InstallContext& context) const;

private:
    SecretSpec spec_;
};

// Evaluates each expression of the mapping, in ascending key order, over the variable `data`
// (an object holding the data's texts as they were before the mapping) and stores its text
// result under its key, replacing an entry of the same key; the other entries stay. The
// result must be a text. Errors name the key and the expression but never the data or the
// evaluator's runtime message; on the first one the data is dropped.
util::Result<SecretData> apply_secret_mapping(const TextMap& mapping, SecretData data);

// The provider of a built-in id ("harbor-pull-secret", "platform-core-smtp",
// "cluster-issuer-dns01", "cluster-issuer-manual-tls") over its declaration; none for
// another id.
std::unique_ptr<SecretProvider> make_builtin_secret_provider(std::string_view id, SecretSpec spec);

}  // namespace installer_commons::executors::tasks::product::secret_provider
