#pragma once
// Declarations of the secret and value providers that a catalogue's charts draw on: where a
// provider's Secret goes and of what kind it is, and how provider data is reshaped by CEL
// expressions over the one variable `data`.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "executors/tasks/product/catalogue_reader.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product {

using TextMap = reading::TextMap;

// Ids the deployment knows; a declaration under another id is kept but makes no provider.
inline constexpr std::string_view builtin_value_provider_ids[] = {"platform-core", "cluster-issuer",
                                                                  "installed-modules"};
inline constexpr std::string_view builtin_secret_provider_ids[] = {"harbor-pull-secret", "platform-core-smtp",
                                                                   "cluster-issuer-dns01", "cluster-issuer-manual-tls"};

struct ValueProviderConfig {
    // Target path in the provider's values -> expression; none when not given.
    std::optional<TextMap> mapping;
    bool operator==(const ValueProviderConfig&) const = default;
};

enum class SecretType { opaque, tls, dockerconfigjson };

// "opaque", "tls", "dockerconfigjson".
std::string_view secret_type_name(SecretType type);
// "Opaque", "kubernetes.io/tls", "kubernetes.io/dockerconfigjson".
std::string_view kubernetes_secret_type(SecretType type);

struct SecretSpec {
    std::string namespace_;
    std::string name;
    SecretType type = SecretType::opaque;
    // Data key -> expression whose text result is stored under that key; none when not given.
    std::optional<TextMap> mapping;
    TextMap annotations;
    TextMap labels;
    bool operator==(const SecretSpec&) const = default;
};

struct SecretProviderConfig {
    SecretSpec secret;
    bool operator==(const SecretProviderConfig&) const = default;
};

util::Result<SecretType> read_secret_type(const doc::Cursor& c);
util::Result<SecretSpec> read_secret_spec(const doc::Cursor& c);
util::Result<SecretProviderConfig> read_secret_provider_config(const doc::Cursor& c);
util::Result<ValueProviderConfig> read_value_provider_config(const doc::Cursor& c);

// Written forms, keys in ascending order, that read back to the same records:
// {secret: {annotations, labels, mapping (null when none), name, namespace, type}} and
// {mapping: map or null}.
nlohmann::json secret_provider_to_json(const SecretProviderConfig& config);
nlohmann::json value_provider_to_json(const ValueProviderConfig& config);

}  // namespace installer_commons::executors::tasks::product
