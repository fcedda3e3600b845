/*
 * Reads typed values out of YAML or JSON through one interface, the Cursor, which knows a value
 * and the way to it from the root. The scalar readers first resolve a value to a free Value and
 * then test its kind, so both formats share the same range and type rules. A failure is worded
 * from what was found and what was expected, and Cursor::error adds the place. The functions in
 * `detail` supply record entries and field errors, also to the collected readers.
 */
#include "doc/reader.h"

#include "doc/json.h"

#include <cmath>

namespace installer_commons::doc {
namespace {

// The words that follow "invalid type:" or "invalid value:" in a message. Lists, mappings and
// tagged values are covered too, since describe passes on a Value of any kind.
std::string scalar_description(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "unit value";
        case Value::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case Value::Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
        case Value::Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
        case Value::Kind::Float: return "floating point `" + format_float(v.as_float()) + "`";
        case Value::Kind::String: return "string \"" + v.as_string() + "\"";
        case Value::Kind::Sequence: return "sequence";
        case Value::Kind::Mapping: return "map";
        case Value::Kind::Tagged: return "enum";
    }
    return "value";
}

}  // namespace

// A child keeps a pointer to this cursor instead of a finished path, so going down costs no text
// building. The parent must therefore stay alive and in place as long as the child may be asked
// for its path or an error.
Cursor Cursor::key(std::string_view key, const yaml::Node* node) const { return Cursor(node, nullptr, this, Step::key, key, 0); }
Cursor Cursor::key(std::string_view key, const nlohmann::json& value) const {
    return Cursor(nullptr, &value, this, Step::key, key, 0);
}
Cursor Cursor::index(std::size_t i, const yaml::Node* node) const { return Cursor(node, nullptr, this, Step::index, {}, i); }
Cursor Cursor::index(std::size_t i, const nlohmann::json& value) const {
    return Cursor(nullptr, &value, this, Step::index, {}, i);
}

// Built from the root down by recursion, starting with the root's base text. From an empty base,
// key `nodes`, index 2 and key `name` give `nodes`, `nodes[2]` and `nodes[2].name`; the dot is
// left out while the path is empty.
std::string Cursor::path() const {
    if (step_ == Step::root) return base_;
    std::string out = parent_->path();
    if (step_ == Step::index) {
        out += '[';
        out += std::to_string(index_);
        out += ']';
    } else {
        if (!out.empty()) out += '.';
        out += key_;
    }
    return out;
}

bool Cursor::is_null() const { return yaml_ ? yaml_->is_null() : json_->is_null(); }

std::string Cursor::found() const {
    if (!yaml_) return describe(*json_);
    const auto& n = *yaml_;
    switch (n.kind) {
        case yaml::Node::Kind::Mapping: return "map";
        case yaml::Node::Kind::Sequence: return "sequence";
        case yaml::Node::Kind::Scalar: {
            yaml::Node untagged = n;
            // A local tag is dropped from the copy so that the content is described: `!t 5` is an
            // integer. A core tag stays because it decides the kind: `!!str 5` is a string.
            if (!n.tag.starts_with("tag:yaml.org,2002:")) untagged.tag.clear();
            return scalar_description(yaml::resolve_scalar(untagged));
        }
    }
    return "value";
}

util::Error Cursor::error(std::string message) const {
    // A JSON error is the bare message, without path or position.
    if (!yaml_) return util::Error(std::move(message));
    const std::string path = this->path();
    std::string text = path.empty() ? message : path + ": " + message;
    if (yaml_->mark.line != 0)
        text += " at line " + std::to_string(yaml_->mark.line) + " column " + std::to_string(yaml_->mark.column);
    return util::Error(std::move(text));
}

// Uses the same words as scalar_description, so a wrong value is described alike in both formats;
// a change of wording belongs in both.
std::string describe(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + format_float(j.get<double>()) + "`";
        case nlohmann::json::value_t::string: return "string \"" + j.get<std::string>() + "\"";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string describe(const Value& v) { return scalar_description(v); }

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`", in the order given.
std::string expected_list(const std::vector<std::string_view>& names) {
    if (names.empty()) return "no variants";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
    return "unknown variant `" + std::string(text) + "`, expected " + expected_list(names);
}

util::Result<std::string> read_string(const Cursor& c) {
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (n.kind != yaml::Node::Kind::Scalar) return util::fail(c.invalid_type("a string"));
        // A scalar is taken as written, without resolving it: a plain 1000 or true is the text
        // "1000" or "true". JSON gets no such leniency, and a number there fails.
        return n.text;
    }
    if (!c.json_value().is_string()) return util::fail(c.invalid_type("a string"));
    return c.json_value().get<std::string>();
}

namespace {
// The core-schema value of a YAML scalar, or of a JSON value.
util::Result<Value> scalar_value(const Cursor& c, std::string_view expected) {
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (n.kind != yaml::Node::Kind::Scalar) return util::fail(c.invalid_type(expected));
        return yaml::resolve_scalar(n);
    }
    const auto& j = c.json_value();
    // Lists and objects are turned away before the conversion, so to_value never recurses here.
    if (j.is_structured()) return util::fail(c.invalid_type(expected));
    return QV_TRY(json::to_value(j));
}
}  // namespace

util::Result<bool> read_bool(const Cursor& c) {
    Value v = QV_TRY(scalar_value(c, "a boolean"));
    // Nothing is converted: the number 1 and a quoted 'true' both fail.
    if (v.kind() != Value::Kind::Bool) return util::fail(c.invalid_type("a boolean"));
    return v.as_bool();
}

util::Result<std::int64_t> read_i64(const Cursor& c) {
    Value v = QV_TRY(scalar_value(c, "i64"));
    if (v.kind() == Value::Kind::Int) return v.as_int();
    // A UInt is taken to be above the i64 range, so it is a bad value and not a bad type.
    if (v.kind() == Value::Kind::UInt) return util::fail(c.invalid_value("i64"));
    return util::fail(c.invalid_type("i64"));
}

util::Result<std::uint64_t> read_u64(const Cursor& c) { return read_unsigned(c, UINT64_MAX, "u64"); }

// An integer outside 0 to `max` is a bad value, anything else a bad type. With `max` 65535, 70000
// and -1 fail as values and a quoted '80' as a type.
util::Result<std::uint64_t> read_unsigned(const Cursor& c, std::uint64_t max, std::string_view what) {
    Value v = QV_TRY(scalar_value(c, what));
    std::uint64_t n;
    if (v.kind() == Value::Kind::Int) {
        // Must precede the cast, which would turn -1 into 18446744073709551615.
        if (v.as_int() < 0) return util::fail(c.invalid_value(what));
        n = static_cast<std::uint64_t>(v.as_int());
    } else if (v.kind() == Value::Kind::UInt) {
        n = v.as_uint();
    } else {
        return util::fail(c.invalid_type(what));
    }
    if (n > max) return util::fail(c.invalid_value(what));
    return n;
}

util::Result<Value> read_free_value(const Cursor& c) {
    if (c.is_yaml()) {
        auto v = yaml::to_value(c.yaml_node());
        // The message already names the position of the offending entry.
        if (!v) return util::fail(c.path().empty() ? v.error() : util::Error(c.path() + ": " + v.error().message()));
        return std::move(*v);
    }
    auto v = json::to_value(c.json_value());
    if (!v) return util::fail(c.error(v.error().message()));
    return std::move(*v);
}

namespace detail {

// Lists the entries without judging them: unknown and repeated keys are passed on, YAML ones in
// document order and JSON ones in the object's own order.
util::Result<std::vector<Entry>> struct_entries(const Cursor& c, std::string_view name) {
    std::vector<Entry> entries;
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        // A key with nothing after its colon reads like `{}`, so what happens next depends on the
        // fields. A JSON null gets no such treatment and fails below.
        if (n.is_empty_plain()) return entries;
        if (n.kind != yaml::Node::Kind::Mapping) return util::fail(c.invalid_type("struct " + std::string(name)));
        entries.reserve(n.entries.size());
        for (const auto& [k, v] : n.entries) {
            if (k->kind != yaml::Node::Kind::Scalar) {
                Cursor key_cursor = Cursor::yaml(*k, c.path());
                return util::fail(key_cursor.invalid_type("field identifier"));
            }
            entries.push_back({k->text, k.get(), c.key(k->text, v.get())});
        }
        return entries;
    }
    const auto& j = c.json_value();
    if (!j.is_object()) return util::fail(c.invalid_type("struct " + std::string(name)));
    entries.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) entries.push_back({it.key(), nullptr, c.key(it.key(), it.value())});
    return entries;
}

// An absent key has no position of its own, so the error is placed at the record that lacks it.
util::Error missing_field(const Cursor& c, std::string_view key) {
    return c.error("missing field `" + std::string(key) + "`");
}

util::Error duplicate_field(const Cursor& c, std::string_view key, const yaml::Node* key_node) {
    std::string message = "duplicate field `" + std::string(key) + "`";
    // Points at the repeated key itself but keeps the record's path; without a key node, as in
    // JSON, the record is used.
    if (key_node) return Cursor::yaml(*key_node, c.path()).error(message);
    return c.error(message);
}

}  // namespace detail
}  // namespace installer_commons::doc
