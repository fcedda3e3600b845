/*
 * Takes apart a value whose kind is named by one of its own entries, so that the rest can be read
 * once that kind is known. shape_of lays a mapping or sequence out as cursors, collect_tagged
 * picks the tag from among them and hands back what is left, and read_variant turns a tag into a
 * position in a list of alternatives. The cursors handed out point to the one passed in and into
 * the document, so both must outlive them.
 */
#include "doc/collected.h"

namespace installer_commons::doc::collected {
namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";
constexpr std::string_view enum_input = "untagged and internally tagged enums do not support enum input";

// `!!str` is shorthand for the prefix followed by `str`, so it is not local; `!name` is, and so is
// a full tag that starts with another authority.
bool local_tag(const yaml::Node& node) { return !node.tag.empty() && !node.tag.starts_with(core_tag_prefix); }

// Whether the node or anything below it (keys included) carries a local tag.
bool any_local_tag(const yaml::Node& node) {
    if (local_tag(node)) return true;
    for (const auto& item : node.items)
        if (any_local_tag(*item)) return true;
    for (const auto& [k, v] : node.entries)
        if (any_local_tag(*k) || any_local_tag(*v)) return true;
    return false;
}

// Walks depth first in document order, a key before its value, and stops at the first local tag.
// With `c` at `spec`, `{a: [x, !t y]}` fails at `spec.a[1]`. The child cursors can be temporaries
// because the error text is complete before the call returns.
util::Status refuse_below(const Cursor& c) {
    const auto& node = c.yaml_node();
    if (local_tag(node)) return util::fail(c.error(std::string(enum_input)));
    switch (node.kind) {
        case yaml::Node::Kind::Scalar: return {};
        case yaml::Node::Kind::Sequence:
            for (std::size_t i = 0; i < node.items.size(); ++i) QV_TRY_VOID(refuse_below(c.index(i, node.items[i].get())));
            return {};
        case yaml::Node::Kind::Mapping:
            for (const auto& [k, v] : node.entries) {
                // A key is named by the mapping's path, which is only built for a key that fails.
                if (any_local_tag(*k)) QV_TRY_VOID(refuse_below(Cursor::yaml(*k, c.path())));
                // A key that is a list or mapping has no text to put in a path, so `?` takes its
                // place.
                QV_TRY_VOID(refuse_below(c.key(k->is_scalar() ? std::string_view(k->text) : std::string_view("?"), v.get())));
            }
            return {};
    }
    return {};
}

// The key of a mapping entry as text; a key that is not a scalar is no field name.
util::Result<detail::Entry> entry_of(const Cursor& c, yaml::NodeRef k, yaml::NodeRef v) {
    // The failing key gets a cursor of its own, with the mapping's path as base, so the error
    // carries the key's line and column.
    if (!k->is_scalar()) return util::fail(Cursor::yaml(*k, c.path()).invalid_type("field identifier"));
    return detail::Entry{k->text, k.get(), c.key(k->text, v.get())};
}

}  // namespace

bool has_local_tag(const Cursor& c) { return c.is_yaml() && local_tag(c.yaml_node()); }

util::Status refuse_local_tags(const Cursor& c) {
    if (!c.is_yaml()) return {};
    return refuse_below(c);
}

util::Result<std::string> read_string(const Cursor& c) {
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        // Must come before the other checks: invalid_type describes a scalar as if its local tag
        // were absent, so `!t 5` would be reported as an integer.
        if (local_tag(n)) return util::fail(c.error("invalid type: enum, expected a string"));
        if (!n.is_scalar()) return util::fail(c.invalid_type("a string"));
        Value v = yaml::resolve_scalar(n);
        // The resolved kind decides, not the text: a plain `true` is a boolean here and fails,
        // while doc::read_string would return it as written.
        if (v.kind() != Value::Kind::String) return util::fail(c.invalid_type("a string"));
        return v.as_string();
    }
    if (!c.json_value().is_string()) return util::fail(c.invalid_type("a string"));
    return c.json_value().get<std::string>();
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

util::Result<Shape> shape_of(const Cursor& c, std::string_view expected) {
    Shape shape;
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (local_tag(n)) return util::fail(c.error("invalid type: enum, expected " + std::string(expected)));
        if (n.kind == yaml::Node::Kind::Mapping) {
            // Repeated keys stay in the list; finding them is left to whoever reads the entries.
            for (const auto& [k, v] : n.entries) shape.entries.push_back(QV_TRY(entry_of(c, k, v)));
            return shape;
        }
        if (n.kind == yaml::Node::Kind::Sequence) {
            // Set before the loop so that `[]` still counts as a sequence; left unset, it would
            // look like an empty mapping.
            shape.items.emplace();
            for (std::size_t i = 0; i < n.items.size(); ++i) shape.items->push_back(c.index(i, n.items[i].get()));
            return shape;
        }
        return util::fail(c.invalid_type(expected));
    }
    const auto& j = c.json_value();
    if (j.is_object()) {
        // JSON keys have no node, hence the null pointer; an error about such a key is placed at
        // the object.
        for (const auto& [k, v] : j.items()) shape.entries.push_back({k, nullptr, c.key(k, v)});
        return shape;
    }
    if (j.is_array()) {
        shape.items.emplace();
        for (std::size_t i = 0; i < j.size(); ++i) shape.items->push_back(c.index(i, j[i]));
        return shape;
    }
    return util::fail(c.invalid_type(expected));
}

util::Result<TaggedEntries> collect_tagged(const Cursor& c, std::string_view tag_key, std::string_view expected,
                                           SequenceForm sequence_form,
                                           const std::function<util::Status(const Cursor&)>& check_tag) {
    if (has_local_tag(c)) return util::fail(c.error("invalid type: enum, expected " + std::string(expected)));
    Shape shape = QV_TRY(shape_of(c, expected));
    std::optional<Cursor> tag;
    std::vector<detail::Entry> rest;
    if (shape.items) {
        if (sequence_form == SequenceForm::refused) return util::fail(c.invalid_type(expected));
        auto& items = *shape.items;
        if (items.empty()) return util::fail(detail::missing_field(c, tag_key));
        // The tag is exempt from the local tag check below and goes to `check_tag` first, so its
        // error wins over one in a later item.
        if (check_tag) QV_TRY_VOID(check_tag(items.front()));
        for (std::size_t i = 1; i < items.size(); ++i) QV_TRY_VOID(refuse_local_tags(items[i]));
        // Copied before the erase, after which front() is the former second item. `[a, x, y]`
        // gives the tag `a` and the items `x, y`.
        Cursor first = items.front();
        items.erase(items.begin());
        return TaggedEntries{first, {}, std::move(items)};
    }
    for (auto& entry : shape.entries) {
        if (entry.key == tag_key) {
            // Reported at the second key. A first tag that `check_tag` turns down has already
            // ended the loop, so its error comes before the duplicate.
            if (tag) return util::fail(detail::duplicate_field(c, tag_key, entry.yaml));
            tag = entry.value;
            if (check_tag) QV_TRY_VOID(check_tag(entry.value));
            continue;
        }
        if (entry.yaml && any_local_tag(*entry.yaml)) QV_TRY_VOID(refuse_local_tags(Cursor::yaml(*entry.yaml, c.path())));
        QV_TRY_VOID(refuse_local_tags(entry.value));
        // Moved only after its value has been checked. Other keys that occur twice are kept for
        // the record reader to find.
        rest.push_back(std::move(entry));
    }
    // Known only once the loop is over, so a local tag in any entry is reported before the missing
    // tag.
    if (!tag) return util::fail(detail::missing_field(c, tag_key));
    return TaggedEntries{*tag, std::move(rest), std::nullopt};
}

util::Result<std::size_t> read_variant(const Cursor& c, std::size_t count,
                                       const std::function<std::optional<std::size_t>(std::string_view)>& by_name,
                                       const std::vector<std::string_view>& listed) {
    const std::string index_range = "variant index 0 <= i < " + std::to_string(count);
    auto by_text = [&](const std::string& text) -> util::Result<std::size_t> {
        // The position is passed on without a comparison with `count`, so `by_name` must return
        // one below it.
        if (auto i = by_name(text)) return *i;
        return util::fail(c.error(unknown_variant(text, listed)));
    };
    auto by_index = [&](std::uint64_t i) -> util::Result<std::size_t> {
        // Compared at 64 bits, before the cast, so a large number cannot be narrowed into the
        // range. With `count` 3, 2 is accepted and 3 fails.
        if (i >= count) return util::fail(c.invalid_value(index_range));
        return static_cast<std::size_t>(i);
    };
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (!n.is_scalar() || local_tag(n)) return util::fail(c.invalid_type("variant identifier"));
        Value v = yaml::resolve_scalar(n);
        // A quoted '2' resolves to a text and is looked up as a name, while a plain 2 is a
        // position.
        if (v.kind() == Value::Kind::String) return by_text(v.as_string());
        // A negative integer matches neither this test nor the next and ends as an invalid type,
        // not as an index out of range.
        if (v.kind() == Value::Kind::Int && v.as_int() >= 0) return by_index(static_cast<std::uint64_t>(v.as_int()));
        if (v.kind() == Value::Kind::UInt) return by_index(v.as_uint());
        return util::fail(c.invalid_type("variant identifier"));
    }
    const auto& j = c.json_value();
    if (j.is_string()) return by_text(j.get<std::string>());
    if (j.is_number_unsigned()) return by_index(j.get<std::uint64_t>());
    return util::fail(c.invalid_type("variant identifier"));
}

}  // namespace installer_commons::doc::collected
