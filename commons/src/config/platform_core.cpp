/*
 * Converts the platform's mail and administrator values between document nodes and structs. Each
 * record reader hands a static field table to doc::read_record, which reaches the nested readers
 * through the functions named in the table. Port and boolean scalars have their own readers here,
 * because YAML gives them as text with a style and a tag, while JSON gives typed values. The
 * writers go the other way and emit a fixed set of keys, so key spellings must match in both
 * directions.
 */
#include "config/platform_core.h"

#include <cctype>
#include <charconv>

namespace installer_commons::config {
namespace {

// Compared with a node's tag by plain equality, so these must be the full tag URIs and not the
// "!!int" shorthand.
constexpr std::string_view core_int = "tag:yaml.org,2002:int";
constexpr std::string_view core_bool = "tag:yaml.org,2002:bool";

// Decides by style and tag alone whether the text may be read as the given kind. An untagged plain
// 587 qualifies, and so does a literal block carrying the tag. A quoted "587" does not, even when
// tagged, and neither does a plain scalar with a different tag.
bool scalar_of_kind(const doc::yaml::Node& n, std::string_view tag) {
    if (!n.is_scalar()) return false;
    if (n.style == doc::yaml::Style::Plain) return n.tag.empty() || n.tag == tag;
    return n.style == doc::yaml::Style::Literal && n.tag == tag;
}

// The digits of an unsigned integer in the YAML integer forms; none when the text is not one
// or does not fit 64 bits.
std::optional<std::uint64_t> unsigned_integer(std::string_view t) {
    // Only one sign is dropped, so "+0x1F" gives 31, while "++5" and "-1" fail the digit check
    // below.
    if (t.starts_with('+')) t.remove_prefix(1);
    int base = 10;
    // The size test demands at least one character after the prefix. A bare "0x" therefore lands
    // in the leading-zero branch and is refused.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
        base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
        t.remove_prefix(2);
    } else if (t.size() > 1 && t[0] == '0') {
        // "0" alone is accepted, but "0587" is refused rather than guessed to be decimal or octal.
        return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    // For bases 2, 8 and 10 the upper limit is computed from the base: base 8 admits '0' to '7',
    // so "0o18" is refused at the 8.
    for (char c : t) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : c >= '0' && c < static_cast<char>('0' + base);
        if (!ok) return std::nullopt;
    }
    std::uint64_t value = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), value, base);
    // A number beyond 64 bits makes from_chars report an error, so it yields none like malformed
    // text does.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return value;
}

// The narrowing cast relies on the UINT16_MAX bound handed to read_unsigned. YAML nodes take the
// separate path because their number forms are parsed here.
util::Result<std::uint16_t> read_port(const doc::Cursor& c) {
    if (c.is_yaml()) return read_yaml_port(c);
    return static_cast<std::uint16_t>(QV_TRY(doc::read_unsigned(c, UINT16_MAX, "u16")));
}

// JSON must hold a real boolean. YAML accepts exactly six spellings, so "yes", "on", "1" and mixed
// case such as "tRue" fail with the same message as a wrong node kind.
util::Result<bool> read_use_ssl(const doc::Cursor& c) {
    if (!c.is_yaml()) {
        if (!c.json_value().is_boolean()) return util::fail(c.invalid_type("a boolean"));
        return c.json_value().get<bool>();
    }
    const auto& n = c.yaml_node();
    if (scalar_of_kind(n, core_bool)) {
        const auto& t = n.text;
        if (t == "true" || t == "True" || t == "TRUE") return true;
        if (t == "false" || t == "False" || t == "FALSE") return false;
    }
    return util::fail(c.invalid_type("a boolean"));
}

// All four keys are required, so an administrator record cannot be read with part of its identity
// filled in by defaults. The table is built on the first call and reused afterwards.
util::Result<AdminUserValues> read_admin_user(const doc::Cursor& c) {
    using A = AdminUserValues;
    static const std::vector<doc::Field<A>> fields{
        doc::required<A, std::string>("username", &A::username, doc::read_string),
        doc::required<A, std::string>("first_name", &A::first_name, doc::read_string),
        doc::required<A, std::string>("last_name", &A::last_name, doc::read_string),
        doc::required<A, std::string>("email", &A::email, doc::read_string),
    };
    return doc::read_record(c, "AdminUserValues", fields);
}

std::string empty_text() { return {}; }

}  // namespace

// Needs a YAML cursor. Two failures are kept apart: 70000 parses and is reported with its number
// as out of range, while "abc", or a number too large even for 64 bits, falls through to the type
// error.
util::Result<std::uint16_t> read_yaml_port(const doc::Cursor& c) {
    const auto& n = c.yaml_node();
    if (scalar_of_kind(n, core_int)) {
        if (auto value = unsigned_integer(n.text)) {
            if (*value > UINT16_MAX) return util::fail(c.error("invalid value: integer `" + std::to_string(*value) + "`, expected u16"));
            return static_cast<std::uint16_t>(*value);
        }
    }
    return util::fail(c.invalid_type("u16"));
}

// An empty mapping gives usable defaults: empty texts, port 587 and no SSL. The port default also
// stands in the struct's initializer, so change both together.
util::Result<SmtpClientValues> read_smtp_client_values(const doc::Cursor& c) {
    using S = SmtpClientValues;
    static const std::vector<doc::Field<S>> fields{
        doc::defaulted<S, std::string>("existingSecret", &S::existing_secret, doc::read_string, empty_text),
        doc::defaulted<S, std::string>("host", &S::host, doc::read_string, empty_text),
        doc::defaulted<S, std::uint16_t>("port", &S::port, read_port, [] { return std::uint16_t{587}; }),
        doc::defaulted<S, std::string>("from", &S::from, doc::read_string, empty_text),
        doc::defaulted<S, std::string>("username", &S::username, doc::read_string, empty_text),
        doc::defaulted<S, std::string>("password", &S::password, doc::read_string, empty_text),
        doc::defaulted<S, bool>("useSsl", &S::use_ssl, read_use_ssl, [] { return false; }),
    };
    return doc::read_record(c, "SmtpClientValues", fields);
}

// Wraps the value in a JSON cursor so that defaults and type checks are those of the section's own
// reader.
util::Result<SmtpClientValues> read_smtp_client_values_json(const nlohmann::json& value) {
    return read_smtp_client_values(doc::Cursor::json(value));
}

// The alias matters for reading only; write_platform_core uses "smtpClient", so a document read
// with the other spelling is written back under that key.
util::Result<PlatformCoreApplicationValues> read_platform_core(const doc::Cursor& c) {
    using P = PlatformCoreApplicationValues;
    static const std::vector<doc::Field<P>> fields{
        doc::with_alias(doc::optional<P, SmtpClientValues>("smtpClient", &P::smtp_client, read_smtp_client_values),
                        "smtp_client"),
        doc::optional<P, AdminUserValues>("admin_user", &P::admin_user, read_admin_user),
    };
    return doc::read_record(c, "PlatformCoreApplicationValues", fields);
}

// Writes all keys, defaults included, and the password as plain text. Whoever logs or displays the
// result must remove it first.
doc::Value write_smtp_client_values(const SmtpClientValues& s) {
    auto v = doc::Value::mapping();
    v.set("existingSecret", doc::Value::string(s.existing_secret));
    v.set("host", doc::Value::string(s.host));
    v.set("port", doc::Value::unsigned_integer(s.port));
    v.set("from", doc::Value::string(s.from));
    v.set("username", doc::Value::string(s.username));
    v.set("password", doc::Value::string(s.password));
    v.set("useSsl", doc::Value::boolean(s.use_ssl));
    return v;
}

// An absent record is written as an explicit null, so both keys are present in the output whatever
// was read.
doc::Value write_platform_core(const PlatformCoreApplicationValues& values) {
    auto v = doc::Value::mapping();
    v.set("smtpClient", values.smtp_client ? write_smtp_client_values(*values.smtp_client) : doc::Value::null());
    if (values.admin_user) {
        const auto& a = *values.admin_user;
        auto admin = doc::Value::mapping();
        admin.set("username", doc::Value::string(a.username));
        admin.set("first_name", doc::Value::string(a.first_name));
        admin.set("last_name", doc::Value::string(a.last_name));
        admin.set("email", doc::Value::string(a.email));
        v.set("admin_user", std::move(admin));
    } else {
        v.set("admin_user", doc::Value::null());
    }
    return v;
}

}  // namespace installer_commons::config
