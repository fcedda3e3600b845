/*
 * Reads and writes the selected module ids together with a free tree of values held as JSON. YAML
 * input is converted by yaml_to_json_tree, which calls itself for sequences and mappings and hands
 * scalars to tagged_scalar or plain_value; JSON input is taken as it stands. Writing runs through
 * json_tree_to_value, which recurses the same way. Both conversions turn infinities and NaN into
 * null, since JSON has no number for them.
 */
#include "config/products.h"

#include <cmath>

#include "doc/uuid_reader.h"

namespace installer_commons::config {
namespace {

// Its length is also what yaml_to_json_tree cuts off, so that tagged_scalar sees "int" rather than
// the whole tag.
constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// Signed and unsigned integers stay separate, so 18446744073709551615 keeps its exact value
// instead of passing through a signed or floating type. A value that is not a number gives null.
nlohmann::json number_or_null(const doc::Value& v) {
    switch (v.kind()) {
        case doc::Value::Kind::Int: return v.as_int();
        case doc::Value::Kind::UInt: return v.as_uint();
        case doc::Value::Kind::Float: return std::isfinite(v.as_float()) ? nlohmann::json(v.as_float()) : nlohmann::json();
        default: return nullptr;
    }
}

nlohmann::json plain_value(const doc::Value& v) {
    switch (v.kind()) {
        case doc::Value::Kind::Bool: return v.as_bool();
        case doc::Value::Kind::String: return v.as_string();
        case doc::Value::Kind::Null: return nullptr;
        default: return number_or_null(v);
    }
}

// Applies an explicit core tag, given here without its prefix. The text is resolved as if it were
// plain whatever its style, so a quoted "5" tagged !!int becomes the number 5, while "abc" under
// the same tag fails.
util::Result<nlohmann::json> tagged_scalar(const doc::Cursor& c, std::string_view name) {
    const auto& n = c.yaml_node();
    // Must come before resolving: a !!str tag on 5 or null keeps the text itself.
    if (name == "str") return nlohmann::json(n.text);
    doc::Value v = doc::yaml::resolve_plain(n.text);
    if (name == "null") {
        if (!v.is_null()) return util::fail(c.invalid_value("null"));
        return nlohmann::json();
    }
    if (name == "bool") {
        if (v.kind() != doc::Value::Kind::Bool) return util::fail(c.invalid_value("a boolean"));
        return nlohmann::json(v.as_bool());
    }
    if (name == "int") {
        if (v.kind() != doc::Value::Kind::Int && v.kind() != doc::Value::Kind::UInt) return util::fail(c.invalid_value("an integer"));
        return number_or_null(v);
    }
    if (name == "float") {
        // An integer text is a valid float: !!float 3 becomes 3.0, not the integer 3.
        if (v.kind() == doc::Value::Kind::Int) return number_or_null(doc::Value::floating(static_cast<double>(v.as_int())));
        if (v.kind() != doc::Value::Kind::Float) return util::fail(c.invalid_value("a float"));
        return number_or_null(v);
    }
    // Other standard tags (binary, timestamp ...) keep their text.
    return nlohmann::json(n.text);
}

util::Result<nlohmann::json> read_values(const doc::Cursor& c) {
    if (c.is_yaml()) return yaml_to_json_tree(c);
    return c.json_value();
}

}  // namespace

// Needs a YAML cursor. Recursion is as deep as the document's nesting, and the first failure
// anywhere ends the whole conversion.
util::Result<nlohmann::json> yaml_to_json_tree(const doc::Cursor& c) {
    const auto& n = c.yaml_node();
    // Checked before the node's kind, so a local tag is refused on sequences and mappings as well
    // as on scalars.
    if (!n.tag.empty() && !n.tag.starts_with(core_tag_prefix))
        return util::fail(c.error("invalid type: enum, expected any valid JSON value"));
    switch (n.kind) {
        case doc::yaml::Node::Kind::Scalar:
            // The order of these three steps decides the type: an explicit tag wins, then any
            // quoted or block style means text, and only untagged plain text is resolved. So 5 is
            // a number and "5" is a string.
            if (!n.tag.empty()) return tagged_scalar(c, std::string_view(n.tag).substr(core_tag_prefix.size()));
            if (n.style != doc::yaml::Style::Plain) return nlohmann::json(n.text);
            return plain_value(doc::yaml::resolve_plain(n.text));
        case doc::yaml::Node::Kind::Sequence: {
            auto out = nlohmann::json::array();
            // The child cursor carries the index, so an error deep in the tree can tell which item
            // it came from.
            for (std::size_t i = 0; i < n.items.size(); ++i) out.push_back(QV_TRY(yaml_to_json_tree(c.index(i, n.items[i].get()))));
            return out;
        }
        case doc::yaml::Node::Kind::Mapping: {
            auto out = nlohmann::json::object();
            for (const auto& [k, v] : n.entries) {
                // The key gets a cursor with the mapping's own path, because a bad key has no path
                // of its own to report.
                doc::Cursor key = doc::Cursor::yaml(*k, c.path());
                if (!k->tag.empty() && !k->tag.starts_with(core_tag_prefix))
                    return util::fail(key.error("invalid type: enum, expected any valid JSON value"));
                if (!k->is_scalar()) return util::fail(key.invalid_type("a string"));
                // Keys are not resolved by type: the plain key 1 becomes "1" and so shares a slot
                // with a quoted "1". Assignment makes the later entry win.
                out[k->text] = QV_TRY(yaml_to_json_tree(c.key(k->text, v.get())));
            }
            return out;
        }
    }
    return nlohmann::json();
}

// Keeps the signed, unsigned and floating kinds apart, so integers are not rounded. Types without
// a case become null.
doc::Value json_tree_to_value(const nlohmann::json& tree) {
    switch (tree.type()) {
        case nlohmann::json::value_t::boolean: return doc::Value::boolean(tree.get<bool>());
        case nlohmann::json::value_t::number_integer: return doc::Value::integer(tree.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return doc::Value::unsigned_integer(tree.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            double d = tree.get<double>();
            // Checked here too, because a JSON tree built in memory can hold a non-finite double.
            return std::isfinite(d) ? doc::Value::floating(d) : doc::Value::null();
        }
        case nlohmann::json::value_t::string: return doc::Value::string(tree.get<std::string>());
        case nlohmann::json::value_t::array: {
            doc::Sequence items;
            for (const auto& item : tree) items.push_back(json_tree_to_value(item));
            return doc::Value::sequence(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            auto out = doc::Value::mapping();
            for (const auto& [k, v] : tree.items()) out.set(k, json_tree_to_value(v));
            return out;
        }
        default: return doc::Value::null();
    }
}

// Both keys have defaults, so an empty mapping reads as no modules and a null value tree.
util::Result<BundleInput> read_bundle_input(const doc::Cursor& c) {
    using B = BundleInput;
    static const std::vector<doc::Field<B>> fields{
        doc::defaulted<B, std::vector<util::Uuid>>("bundles_to_install", &B::bundles_to_install, doc::read_uuid_list,
                                                   [] { return std::vector<util::Uuid>{}; }),
        doc::defaulted<B, nlohmann::json>("values", &B::values, read_values, [] { return nlohmann::json(); }),
    };
    return doc::read_record(c, "BundleInput", fields);
}

// Ids are written as texts in their stored order, repeats included.
doc::Value write_bundle_input(const BundleInput& input) {
    auto v = doc::Value::mapping();
    doc::Sequence ids;
    for (const auto& id : input.bundles_to_install) ids.push_back(doc::Value::string(id.to_string()));
    v.set("bundles_to_install", doc::Value::sequence(std::move(ids)));
    v.set("values", json_tree_to_value(input.values));
    return v;
}

}  // namespace installer_commons::config
