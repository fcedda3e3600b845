/*
 * Turns document values into UUIDs. Both forms of read_uuid first settle that the value is a text,
 * then hand it to parse_at, which ties a parse failure to the cursor. The collected form is
 * stricter for YAML only and leaves JSON to the plain reader.
 */
#include "doc/uuid_reader.h"

#include "doc/collected.h"

namespace installer_commons::doc {
namespace {
constexpr std::string_view expected_uuid = "a formatted UUID string";

util::Result<util::Uuid> parse_at(const Cursor& c, std::string_view text) {
    auto id = parse_uuid_text(text);
    if (!id) return util::fail(c.error(id.error().message()));
    return *id;
}
}  // namespace

util::Result<util::Uuid> parse_uuid_text(std::string_view text) {
    auto id = util::Uuid::parse(text);
    if (!id) return util::fail("UUID parsing failed: " + id.error().message());
    return *id;
}

util::Result<util::Uuid> read_uuid(const Cursor& c) {
    if (c.is_yaml()) {
        if (!c.yaml_node().is_scalar()) return util::fail(c.invalid_type(expected_uuid));
        return parse_at(c, c.yaml_node().text);
    }
    if (!c.json_value().is_string()) return util::fail(c.invalid_type(expected_uuid));
    return parse_at(c, c.json_value().get_ref<const std::string&>());
}

util::Result<std::vector<util::Uuid>> read_uuid_list(const Cursor& c) {
    return read_list<util::Uuid>(c, read_uuid);
}

namespace collected {
util::Result<util::Uuid> read_uuid(const Cursor& c) {
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (!n.is_scalar() || has_local_tag(c)) return util::fail(c.invalid_type(expected_uuid));
        // A scalar that resolves to a number, boolean or null is refused here before parsing,
        // while doc::read_uuid would try its text.
        Value v = yaml::resolve_scalar(n);
        if (v.kind() != Value::Kind::String) return util::fail(c.invalid_type(expected_uuid));
        return parse_at(c, v.as_string());
    }
    // The qualifier is needed: a bare read_uuid would match this function and, through Cursor's
    // namespace, the outer one.
    return doc::read_uuid(c);
}
}  // namespace collected

}  // namespace installer_commons::doc
