/*
 * Reads the parts a product catalogue is made of out of parsed YAML nodes: absent values, numbers,
 * texts, text maps and free JSON values. The public readers take a doc::Cursor, so that their
 * errors can name a place in the document, and free values go through free_json, which calls
 * itself for each item and entry. Nothing here keeps state between calls except a constant reader
 * object, so results depend on the node alone.
 */
#include "executors/tasks/product/catalogue_reader.h"

#include <cmath>

#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::reading {
namespace {

using doc::Value;
using doc::yaml::Node;

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// Judges the text only. A quoted "null" passes too, so callers must look at tag and style
// themselves.
bool is_null_form(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

enum class IntParse { not_integer, ok, overflow };

// [+-]? ( 0x[0-9a-fA-F]+ | 0o[0-7]+ | 0b[01]+ | [0-9]+ )
IntParse parse_integer(std::string_view t, Value& out) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    unsigned base = 10;
    // At least one digit must follow the prefix. A bare "0b" stays in base 10, where the b has the
    // value 11 and makes the text not_integer.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
        base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
        t.remove_prefix(2);
    }
    if (t.empty()) return IntParse::not_integer;
    // The magnitude is at most UINT64_MAX before each step, so one more multiplication by 16 at
    // the most plus a digit cannot wrap in 128 bits.
    unsigned __int128 magnitude = 0;
    bool overflow = false;
    for (char c : t) {
        const int digit = util::hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return IntParse::not_integer;
        const auto d = static_cast<unsigned>(digit);
        // Once the range is left the value is no longer tracked, but the loop goes on: a later
        // character that is no digit of the base must still give not_integer instead of overflow.
        if (!overflow) {
            magnitude = magnitude * base + d;
            if (magnitude > static_cast<unsigned __int128>(UINT64_MAX)) overflow = true;
        }
    }
    if (overflow) return IntParse::overflow;
    if (negative) {
        // The negative side reaches one further than the positive: -9223372036854775808 is
        // accepted, -9223372036854775809 overflows. The lowest value has its own branch because
        // its magnitude does not fit an int64_t and so could not be cast and then negated.
        if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) return IntParse::overflow;
        out = Value::integer(magnitude == static_cast<unsigned __int128>(INT64_MAX) + 1
                                 ? INT64_MIN
                                 : -static_cast<std::int64_t>(magnitude));
        return IntParse::ok;
    }
    // Signed is preferred wherever it fits; only 9223372036854775808 to 18446744073709551615
    // become unsigned.
    if (magnitude <= static_cast<unsigned __int128>(INT64_MAX)) out = Value::integer(static_cast<std::int64_t>(magnitude));
    else out = Value::unsigned_integer(static_cast<std::uint64_t>(magnitude));
    return IntParse::ok;
}

std::string join_key(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

nlohmann::json scalar_json(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool: return v.as_bool();
        case Value::Kind::Int: return v.as_int();
        case Value::Kind::UInt: return v.as_uint();
        case Value::Kind::Float:
            // JSON has no infinities or NaN.
            if (!std::isfinite(v.as_float())) return nullptr;
            return v.as_float();
        case Value::Kind::String: return v.as_string();
        default: return nullptr;
    }
}

// The path below a free value's root, built only when an error names it.
struct PathLink {
    // Links live in the stack frames of free_json and point upwards to the caller's link, so a
    // chain is valid only while those calls run. The index counts only when is_index is set, the
    // key only when it is not.
    const PathLink* parent;
    std::string_view key;
    std::size_t index;
    bool is_index;
};

// Works from the root down by resolving the parent first: base "values" with key "hosts" and index
// 2 gives "values.hosts[2]".
std::string path_of(const std::string& base, const PathLink* link) {
    if (!link) return base;
    std::string out = path_of(base, link->parent);
    if (link->is_index) return out + "[" + std::to_string(link->index) + "]";
    return join_key(out, link->key);
}

util::Result<nlohmann::json> free_json(const Node& node, const std::string& base, const PathLink* link) {
    // Tested before the kind, so that tagged sequences and mappings are refused as well as
    // scalars.
    if (has_local_tag(node))
        return util::fail(
            doc::Cursor::yaml(node, path_of(base, link)).error("invalid type: enum, expected any valid JSON value"));
    switch (node.kind) {
        case Node::Kind::Scalar:
            // A text straight from the node (most scalars of a catalogue are texts).
            if (node.tag.empty() && (node.style != doc::yaml::Style::Plain || doc::yaml::plain_is_text(node.text)))
                return nlohmann::json(node.text);
            return scalar_json(doc::yaml::resolve_scalar(node));
        case Node::Kind::Sequence: {
            auto out = nlohmann::json::array();
            out.get_ref<nlohmann::json::array_t&>().reserve(node.items.size());
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                PathLink item{link, {}, i, true};
                out.push_back(QV_TRY(free_json(*node.items[i], base, &item)));
            }
            return out;
        }
        case Node::Kind::Mapping: {
            auto out = nlohmann::json::object();
            for (const auto& [k, v] : node.entries) {
                // A key has no path of its own, so the error carries the path of the mapping
                // around it.
                if (!k->is_scalar()) return util::fail(invalid_type(doc::Cursor::yaml(*k, path_of(base, link)), "a string"));
                PathLink entry{link, k->text, 0, false};
                out[k->text] = QV_TRY(free_json(*v, base, &entry));
            }
            return out;
        }
    }
    return nlohmann::json();
}

}  // namespace

util::Result<doc::yaml::NodePtr> parse_document(std::string_view text) {
    auto root = QV_TRY(doc::yaml::parse(text));
    if (!root) return util::fail("EOF while parsing a value");
    return root;
}

// Only scalars can be absent; an empty sequence or mapping is a present value, and so is a quoted
// empty text without a tag.
util::Result<bool> is_absent(const doc::Cursor& c) {
    const Node& n = c.yaml_node();
    if (n.kind != Node::Kind::Scalar) return false;
    if (n.tag == "tag:yaml.org,2002:null") {
        if (!is_null_form(n.text)) return util::fail(c.invalid_value("null"));
        return true;
    }
    return n.tag.empty() && n.style == doc::yaml::Style::Plain && is_null_form(n.text);
}

bool has_local_tag(const Node& node) { return !node.tag.empty() && !node.tag.starts_with(core_tag_prefix); }

// Searches depth first, a node before its children and a key before its value. The pointer leads
// into the caller's tree and lives no longer than that tree.
const Node* find_local_tag(const Node& node) {
    if (has_local_tag(node)) return &node;
    for (const auto& item : node.items)
        if (const Node* n = find_local_tag(*item)) return n;
    for (const auto& [k, v] : node.entries) {
        if (const Node* n = find_local_tag(*k)) return n;
        if (const Node* n = find_local_tag(*v)) return n;
    }
    return nullptr;
}

util::Error invalid_type(const doc::Cursor& c, std::string_view expected) {
    if (has_local_tag(c.yaml_node())) return c.error("invalid type: enum, expected " + std::string(expected));
    return c.invalid_type(expected);
}

Value resolve_number(const Node& node, bool* overflow) {
    // Reset on each call, so a caller can reuse one variable for several nodes.
    if (overflow) *overflow = false;
    if (node.is_scalar() && node.tag.empty() && node.style == doc::yaml::Style::Plain) {
        Value v;
        switch (parse_integer(node.text, v)) {
            case IntParse::ok: return v;
            // The overflowing text still goes on to resolve_scalar below, so the caller gets a
            // value as well and must look at the flag to tell the case apart.
            case IntParse::overflow:
                if (overflow) *overflow = true;
                break;
            case IntParse::not_integer: break;
        }
    }
    return doc::yaml::resolve_scalar(node);
}

util::Result<std::string> read_text(const doc::Cursor& c) { return doc::read_string(c); }

// A null link marks the root, whose path is the cursor's own.
util::Result<nlohmann::json> read_free_json(const doc::Cursor& c) { return free_json(c.yaml_node(), c.path(), nullptr); }

util::Result<TextMap> read_text_map(const doc::Cursor& c) {
    static const doc::Reader<std::string> text = read_text;
    return read_map<std::string>(c, text);
}

}  // namespace installer_commons::executors::tasks::product::reading
