/*
 * Reads the certificate settings from a parsed YAML or JSON document and writes them back as a
 * document value. Reading first takes the type tag, turns it into a position in the list of type
 * names, and uses that position to pick the field table for the remaining entries. Field tables
 * pair each key with a member and a reader, and nested values go through readers of their own. The
 * name lists are shared by matching, error messages and writing, so their order ties the text to
 * the numbers used in the code.
 */
#include "config/cert_manager.h"

#include "doc/collected.h"

namespace installer_commons::config {
namespace {

namespace collected = doc::collected;
using Dns01 = CertManagerInput::Dns01;

// Linear search that gives the position of the first equal name, or nullopt when none matches.
// Callers turn the position into an enumerator or a switch case.
std::optional<std::size_t> index_in(const std::vector<std::string_view>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// The cast relies on the name list having the order of the Dns01Provider enumerators: "route53" is
// at position 1 and so becomes the enumerator with value 1. An unknown name fails with a message
// built from the whole list.
util::Result<Dns01Provider> provider_named(const doc::Cursor& c, std::string_view name) {
    if (auto i = index_in(dns01_provider_names(), name)) return static_cast<Dns01Provider>(*i);
    return util::fail(c.error(doc::unknown_variant(name, dns01_provider_names())));
}

// The provider's name, or a mapping whose one key is the name (or its position) and whose
// value is null or an empty mapping.
util::Result<Dns01Provider> read_provider(const doc::Cursor& c) {
    const auto& names = dns01_provider_names();
    // Checks the value beside a provider key, which may carry no data: null and a mapping without
    // entries pass, while a scalar, a list or a filled mapping is a type error. Both document
    // formats go through it.
    auto unit_value = [](const doc::Cursor& v) -> util::Status {
        if (v.is_null()) return {};
        bool empty_map = v.is_yaml() ? v.yaml_node().kind == doc::yaml::Node::Kind::Mapping && v.yaml_node().entries.empty()
                                     : v.json_value().is_object() && v.json_value().empty();
        if (empty_map) return {};
        return util::fail(v.invalid_type("unit"));
    };
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (n.kind == doc::yaml::Node::Kind::Mapping) {
            // The single key is the choice itself, so an empty mapping or one with two providers
            // is refused before front() is read.
            if (n.entries.size() != 1) return util::fail(c.error("invalid value: map, expected map with a single key"));
            const auto& [k, v] = n.entries.front();
            auto index = QV_TRY(collected::read_variant(
                doc::Cursor::yaml(*k, c.path()), names.size(), [&](std::string_view s) { return index_in(names, s); }, names));
            // The key text only extends the cursor's path. A key that is not a scalar has no text
            // to show and appears as a question mark.
            QV_TRY_VOID(unit_value(c.key(k->is_scalar() ? k->text : std::string("?"), v.get())));
            return static_cast<Dns01Provider>(index);
        }
        if (n.is_scalar()) {
            // The scalar is resolved before its kind is checked, so one that resolves to something
            // other than a string falls through to the type error below.
            doc::Value v = doc::yaml::resolve_scalar(n);
            if (v.kind() == doc::Value::Kind::String) return provider_named(c, v.as_string());
        }
        return util::fail(c.invalid_type("string or map"));
    }
    const auto& j = c.json_value();
    if (j.is_string()) return provider_named(c, j.get<std::string>());
    if (j.is_object()) {
        // Same single-key rule as for YAML; it also makes begin() valid to dereference. Here the
        // key is matched by name only.
        if (j.size() != 1) return util::fail(c.error("invalid value: map, expected map with a single key"));
        auto it = j.begin();
        Dns01Provider provider = QV_TRY(provider_named(c, it.key()));
        QV_TRY_VOID(unit_value(c.key(it.key(), it.value())));
        return provider;
    }
    return util::fail(c.invalid_type("string or map"));
}

// Names and values are texts; a name given twice keeps its last value.
util::Result<std::map<std::string, std::string>> read_credentials(const doc::Cursor& c) {
    std::map<std::string, std::string> out;
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        // A mapping that carries a local tag is refused just like a value that is not a mapping.
        if (n.kind != doc::yaml::Node::Kind::Mapping || collected::has_local_tag(c)) return util::fail(c.invalid_type("a map"));
        for (const auto& [k, v] : n.entries) {
            std::string name = QV_TRY(collected::read_string(doc::Cursor::yaml(*k, c.path())));
            // Assigning through the index operator is what makes a later duplicate replace the
            // earlier value; emplace would keep the first one.
            out[name] = QV_TRY(collected::read_string(c.key(name, v.get())));
        }
        return out;
    }
    const auto& j = c.json_value();
    if (!j.is_object()) return util::fail(c.invalid_type("a map"));
    for (const auto& [k, v] : j.items()) out[k] = QV_TRY(collected::read_string(c.key(k, v)));
    return out;
}

util::Result<Route53Resolver> read_route53(const doc::Cursor& c) {
    using R = Route53Resolver;
    // The table is built on the first call and reused afterwards. A missing region is an error,
    // while a missing hostedZoneID becomes empty text.
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, std::string>("region", &R::region, collected::read_string),
        doc::defaulted<R, std::string>("hostedZoneID", &R::hosted_zone_id, collected::read_string,
                                       [] { return std::string(); }),
    };
    return collected::read_record(c, "Route53Resolver", fields);
}

util::Result<Rfc2136Resolver> read_rfc2136(const doc::Cursor& c) {
    using R = Rfc2136Resolver;
    // All three keys are required, so a partly filled block fails instead of being read with gaps.
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, std::string>("nameserver", &R::nameserver, collected::read_string),
        doc::required<R, std::string>("tsigKeyName", &R::tsig_key_name, collected::read_string),
        doc::required<R, std::string>("tsigAlgorithm", &R::tsig_algorithm, collected::read_string),
    };
    return collected::read_record(c, "Rfc2136Resolver", fields);
}

util::Result<Dns01Resolver> read_resolver(const doc::Cursor& c) {
    using R = Dns01Resolver;
    // Both blocks are optional and independent of each other and of the chosen provider: no check
    // here ties route53 settings to the route53 provider.
    static const std::vector<doc::Field<R>> fields{
        doc::optional<R, Route53Resolver>("route53", &R::route53, read_route53),
        doc::optional<R, Rfc2136Resolver>("rfc2136", &R::rfc2136, read_rfc2136),
    };
    return collected::read_record(c, "Dns01Resolver", fields);
}

// Fills a record of type R from the entries left after the tag and wraps it as the chosen method.
// R must be a type the method variant can hold.
template <typename R>
util::Result<CertManagerInput> method_from(const doc::Cursor& c, const std::vector<doc::detail::Entry>& entries,
                                           const std::vector<doc::Field<R>>& fields) {
    return CertManagerInput{QV_TRY(collected::read_entries(c, entries, fields))};
}

}  // namespace

// The order is part of the contract: provider_named and read_provider cast positions to
// Dns01Provider, and dns01_provider_name indexes with the enumerator's value. A new provider needs
// the same place in both the enum and this list.
const std::vector<std::string_view>& dns01_provider_names() {
    static const std::vector<std::string_view> names{"cloudflare", "route53", "digitalocean", "hetzner", "rfc2136"};
    return names;
}

// The index is not range-checked, so the argument must be an enumerator that has an entry in the
// list.
std::string_view dns01_provider_name(Dns01Provider provider) {
    return dns01_provider_names()[static_cast<std::size_t>(provider)];
}

// Positions are the case numbers in read_cert_manager_input: 0 manual, 1 http01, 2 dns01.
// Reordering the names would pair a tag with the wrong fields.
const std::vector<std::string_view>& cert_manager_type_names() {
    static const std::vector<std::string_view> names{"manual", "http01", "dns01"};
    return names;
}

util::Result<CertManagerInput> read_cert_manager_input(const doc::Cursor& c) {
    // The tag has to be separated first, because the field table for the other entries depends on
    // it.
    auto tagged = QV_TRY(collected::collect_tagged(c, "type", "struct CertManagerInput", collected::SequenceForm::refused));
    const auto& names = cert_manager_type_names();
    std::size_t index = QV_TRY(collected::read_variant(
        tagged.tag, names.size(), [&](std::string_view s) { return index_in(names, s); }, names));
    switch (index) {
        case 0: {
            using M = CertManagerInput::Manual;
            static const std::vector<doc::Field<M>> fields{
                doc::required<M, std::string>("cert_path", &M::cert_path, collected::read_string),
                doc::required<M, std::string>("key_path", &M::key_path, collected::read_string),
            };
            return method_from(c, tagged.entries, fields);
        }
        case 1: {
            using H = CertManagerInput::Http01;
            static const std::vector<doc::Field<H>> fields{
                doc::required<H, std::string>("email", &H::email, collected::read_string),
            };
            return method_from(c, tagged.entries, fields);
        }
        // Takes position 2, "dns01", and any later one, so a name added to the list needs its own
        // case or it would be read as dns01. Only provider is required here; the other four keys
        // have defaults.
        default: {
            using D = CertManagerInput::Dns01;
            static const std::vector<doc::Field<D>> fields{
                doc::defaulted<D, std::string>("secret_name", &D::secret_name, collected::read_string,
                                               default_dns01_secret_name),
                doc::required<D, Dns01Provider>("provider", &D::provider, read_provider),
                doc::defaulted<D, std::string>("email", &D::email, collected::read_string, [] { return std::string(); }),
                doc::defaulted<D, std::map<std::string, std::string>>("credentials", &D::credentials, read_credentials,
                                                                      [] { return std::map<std::string, std::string>{}; }),
                doc::defaulted<D, Dns01Resolver>("resolver", &D::resolver, read_resolver, [] { return Dns01Resolver{}; }),
            };
            return method_from(c, tagged.entries, fields);
        }
    }
}

// Uses the same keys as the readers. Defaulted values are written out too, so a missing email
// comes back as empty text.
doc::Value write_cert_manager_input(const CertManagerInput& input) {
    auto v = doc::Value::mapping();
    if (const auto* manual = std::get_if<CertManagerInput::Manual>(&input.method)) {
        v.set("type", doc::Value::string("manual"));
        v.set("cert_path", doc::Value::string(manual->cert_path));
        v.set("key_path", doc::Value::string(manual->key_path));
        return v;
    }
    if (const auto* http = std::get_if<CertManagerInput::Http01>(&input.method)) {
        v.set("type", doc::Value::string("http01"));
        v.set("email", doc::Value::string(http->email));
        return v;
    }
    // std::get throws if another method is held, so a new method needs its own branch before this
    // line.
    const auto& dns = std::get<Dns01>(input.method);
    v.set("type", doc::Value::string("dns01"));
    v.set("secret_name", doc::Value::string(dns.secret_name));
    // Always the plain name, even if the provider was read from the mapping form.
    v.set("provider", doc::Value::string(std::string(dns01_provider_name(dns.provider))));
    v.set("email", doc::Value::string(dns.email));
    auto credentials = doc::Value::mapping();
    // The map iterates in name order, so the order in the source document is not kept.
    for (const auto& [name, value] : dns.credentials) credentials.set(name, doc::Value::string(value));
    v.set("credentials", std::move(credentials));
    auto resolver = doc::Value::mapping();
    // A block is written only when set; with neither set, resolver becomes an empty mapping, which
    // reads back as two unset blocks.
    if (const auto& r = dns.resolver.route53) {
        auto m = doc::Value::mapping();
        m.set("region", doc::Value::string(r->region));
        m.set("hostedZoneID", doc::Value::string(r->hosted_zone_id));
        resolver.set("route53", std::move(m));
    }
    if (const auto& r = dns.resolver.rfc2136) {
        auto m = doc::Value::mapping();
        m.set("nameserver", doc::Value::string(r->nameserver));
        m.set("tsigKeyName", doc::Value::string(r->tsig_key_name));
        m.set("tsigAlgorithm", doc::Value::string(r->tsig_algorithm));
        resolver.set("rfc2136", std::move(m));
    }
    v.set("resolver", std::move(resolver));
    return v;
}

}  // namespace installer_commons::config
