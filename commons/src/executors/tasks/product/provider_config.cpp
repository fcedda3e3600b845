/*
 * Reads secret and value provider declarations from YAML into records and writes the records back
 * as JSON. A record reader hands doc::read_record a static table that ties each key to the member
 * it fills and the function that reads it; read_secret_provider_config reaches read_secret_spec
 * this way, and that reaches read_secret_type. One list of names, indexed by the enum's value,
 * serves both directions, so a type written by secret_provider_to_json is read back as the same
 * type.
 */
#include "executors/tasks/product/provider_config.h"

namespace installer_commons::executors::tasks::product {
namespace {

// A name's position is the numeric value of its SecretType ("tls" at index 1 is SecretType::tls),
// so the order must match the enum's declaration. A new enumerator needs its name at the same
// position, because named casts an index to the enum and secret_type_name indexes by it.
const std::vector<std::string_view>& secret_type_names() {
    static const std::vector<std::string_view> names{"opaque", "tls", "dockerconfigjson"};
    return names;
}

// Compares exactly, with case: "tls" is found at index 1, while "TLS" fails with an error built
// from the whole list of names.
util::Result<SecretType> named(const doc::Cursor& c, std::string_view name) {
    const auto& names = secret_type_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<SecretType>(i);
    return util::fail(c.error(doc::unknown_variant(name, names)));
}

nlohmann::json text_map_json(const TextMap& map) {
    // Starts as an object so that an empty map is written as {}; a default-constructed value would
    // be null.
    auto out = nlohmann::json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

nlohmann::json optional_map_json(const std::optional<TextMap>& map) {
    return map ? text_map_json(*map) : nlohmann::json(nullptr);
}

}  // namespace

// The index is not checked, so the value must be one of the enumerators.
std::string_view secret_type_name(SecretType type) { return secret_type_names()[static_cast<std::size_t>(type)]; }

std::string_view kubernetes_secret_type(SecretType type) {
    switch (type) {
        case SecretType::opaque: return "Opaque";
        case SecretType::tls: return "kubernetes.io/tls";
        case SecretType::dockerconfigjson: return "kubernetes.io/dockerconfigjson";
    }
    return "Opaque";
}

// The variant's name as plain text, or as a tag ("!tls") on an empty or null value.
util::Result<SecretType> read_secret_type(const doc::Cursor& c) {
    const auto& n = c.yaml_node();
    // In the tagged form the tag alone picks the type; the node's own text may be nothing but a
    // null.
    if (reading::has_local_tag(n)) {
        std::string_view name = n.tag;
        if (name.starts_with("!")) name.remove_prefix(1);
        SecretType type = QV_TRY(named(c, name));
        // The name is looked up before the shape is checked, so an unknown tag on a map is
        // reported as an unknown name, not as a wrong type.
        if (!n.is_scalar()) return util::fail(c.error(std::string("invalid type: ") +
                                                      (n.kind == doc::yaml::Node::Kind::Mapping ? "map" : "sequence") +
                                                      ", expected unit"));
        const std::string& t = n.text;
        // "!tls" alone and "!tls ~" pass; "!tls abc" is refused, since its text would otherwise be
        // dropped silently.
        if (!(t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL")) return util::fail(c.invalid_value("null"));
        return type;
    }
    if (n.kind == doc::yaml::Node::Kind::Mapping)
        return util::fail(c.error("invalid type: map, expected a YAML tag starting with '!'"));
    if (n.kind == doc::yaml::Node::Kind::Sequence)
        return util::fail(c.error("invalid type: sequence, expected a YAML tag starting with '!'"));
    // An untagged empty value ends here too and fails, as no name is empty.
    return named(c, n.text);
}

util::Result<SecretSpec> read_secret_spec(const doc::Cursor& c) {
    static const std::vector<doc::Field<SecretSpec>> fields{
        doc::required<SecretSpec, std::string>("namespace", &SecretSpec::namespace_, reading::read_text),
        doc::required<SecretSpec, std::string>("name", &SecretSpec::name, reading::read_text),
        doc::required<SecretSpec, SecretType>("type", &SecretSpec::type, read_secret_type),
        reading::optional<SecretSpec, TextMap>("mapping", &SecretSpec::mapping, reading::read_text_map),
        reading::defaulted<SecretSpec, TextMap>("annotations", &SecretSpec::annotations, reading::read_text_map),
        reading::defaulted<SecretSpec, TextMap>("labels", &SecretSpec::labels, reading::read_text_map),
    };
    return doc::read_record(c, "SecretSpec", fields);
}

util::Result<SecretProviderConfig> read_secret_provider_config(const doc::Cursor& c) {
    static const std::vector<doc::Field<SecretProviderConfig>> fields{
        doc::required<SecretProviderConfig, SecretSpec>("secret", &SecretProviderConfig::secret, read_secret_spec),
    };
    return doc::read_record(c, "SecretProviderConfig", fields);
}

util::Result<ValueProviderConfig> read_value_provider_config(const doc::Cursor& c) {
    static const std::vector<doc::Field<ValueProviderConfig>> fields{
        reading::optional<ValueProviderConfig, TextMap>("mapping", &ValueProviderConfig::mapping,
                                                        reading::read_text_map),
    };
    return doc::read_record(c, "ValueProviderConfig", fields);
}

nlohmann::json secret_provider_to_json(const SecretProviderConfig& config) {
    const SecretSpec& s = config.secret;
    nlohmann::json secret = nlohmann::json::object();
    secret["namespace"] = s.namespace_;
    secret["name"] = s.name;
    secret["type"] = std::string(secret_type_name(s.type));
    // None is written as null and an empty map as {}, which keeps the two apart when the record is
    // read back.
    secret["mapping"] = optional_map_json(s.mapping);
    secret["annotations"] = text_map_json(s.annotations);
    secret["labels"] = text_map_json(s.labels);
    // The double braces make an object with one key; a single pair would make the array ["secret",
    // {...}].
    return nlohmann::json{{"secret", std::move(secret)}};
}

nlohmann::json value_provider_to_json(const ValueProviderConfig& config) {
    return nlohmann::json{{"mapping", optional_map_json(config.mapping)}};
}

}  // namespace installer_commons::executors::tasks::product
