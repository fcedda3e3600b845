#pragma once
// Reading of sections whose alternative is named by a key inside their own mapping (the
// `infrastructure` section by `type`, its cloud provider by `provider`, `cert_manager` by
// `type`). Such a section is read in two stages: its entries are collected while the tag key
// is looked for, then the chosen alternative is read from the entries set aside. Everything
// under such a section follows the collected rules, which differ from the general ones:
//  - YAML scalars resolve by the core schema: a plain 1000 is an integer and fails where a
//    text is expected; a quoted '1000' is a text;
//  - a key with nothing after its colon holds null, not an empty mapping or list;
//  - a record may be given by position as a sequence, in YAML as in JSON; a sequence that is
//    too long fails with "invalid length <n>, expected <m> elements in sequence";
//  - a local YAML tag (`!name`) anywhere among the collected values fails with "untagged and
//    internally tagged enums do not support enum input".
// Records are declared with the same fields as for doc::read_record; the value readers of
// this header read their values by the collected rules.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/reader.h"
#include "util/error.h"

namespace installer_commons::doc::collected {

// A YAML node (or anything below it) that carries a local tag fails with the enum-input
// message; JSON values pass.
util::Status refuse_local_tags(const Cursor& c);
// True when a YAML node carries a local tag (not one of the core schema's "!!" tags).
bool has_local_tag(const Cursor& c);

// A text: a YAML scalar that the core schema resolves to a text, or a JSON string.
util::Result<std::string> read_string(const Cursor& c);

// A list: a YAML sequence or a JSON array (null, an empty YAML value included, fails with
// "invalid type: unit value, expected a sequence").
template <typename T>
util::Result<std::vector<T>> read_list(const Cursor& c, const Reader<T>& element);

// "<m> elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

// The shape of a record value: its entries (mapping, JSON object) or its items (sequence,
// JSON array). Any other value fails with "invalid type: <found>, expected <expected>".
struct Shape {
    std::vector<detail::Entry> entries;
    std::optional<std::vector<Cursor>> items;
};
util::Result<Shape> shape_of(const Cursor& c, std::string_view expected);

// Reads a record from entries: keys matched exactly, unknown keys skipped, a key twice
// "duplicate field `<key>`", then the first missing required key "missing field `<key>`".
// Errors about the record as a whole are placed at `owner`.
template <typename R>
util::Result<R> read_entries(const Cursor& owner, const std::vector<detail::Entry>& entries,
                             const std::vector<Field<R>>& fields, R out = R{});

// Reads a record by position. A missing item of a required field fails with
// "invalid length <i>, expected <record> with <n> elements"; missing items of the other fields
// take their defaults; more items than fields fail with "invalid length <count>, expected <n>
// elements in sequence".
template <typename R>
util::Result<R> read_items(const Cursor& owner, const std::vector<Cursor>& items, std::string_view record,
                           const std::vector<Field<R>>& fields, R out = R{});

// Reads a record ("struct <name>") from a mapping or, by position, from a sequence.
template <typename R>
util::Result<R> read_record(const Cursor& c, std::string_view name, const std::vector<Field<R>>& fields, R out = R{});

// The entries of an internally tagged value.
struct TaggedEntries {
    Cursor tag;                          // the tag's value
    std::vector<detail::Entry> entries;  // mapping form: every other entry, in order
    // Sequence form: the items after the tag (the tag is item 0).
    std::optional<std::vector<Cursor>> items;
};

enum class SequenceForm { accepted, refused };

// Collects an internally tagged value. A mapping must hold the key `tag_key` exactly once
// ("duplicate field `<tag_key>`", "missing field `<tag_key>`"); in a sequence (when accepted)
// the first item is the tag, and an empty sequence misses it. Any other value, a YAML node with
// a local tag among them, fails with "invalid type: <found>, expected <expected>".
// `check_tag`, when given, is called on the tag's value as soon as the tag is met, so that a
// bad tag is reported before what follows it. Every value set aside is checked for local tags.
util::Result<TaggedEntries> collect_tagged(const Cursor& c, std::string_view tag_key, std::string_view expected,
                                           SequenceForm sequence_form,
                                           const std::function<util::Status(const Cursor&)>& check_tag = nullptr);

// A variant named by text or by its position (the integer form of a tag): a YAML scalar that
// the core schema reads as a text or an unsigned integer, a JSON string or unsigned number.
// `by_name` maps a name to its position; an unknown name fails with the unknown-variant text
// listing `listed`, a position from `count` up with "invalid value: integer `<i>`, expected
// variant index 0 <= i < <count>", any other value with "invalid type: <found>, expected
// variant identifier".
util::Result<std::size_t> read_variant(const Cursor& c, std::size_t count,
                                       const std::function<std::optional<std::size_t>(std::string_view)>& by_name,
                                       const std::vector<std::string_view>& listed);

// ---- implementation of the templates ----

template <typename T>
util::Result<std::vector<T>> read_list(const Cursor& c, const Reader<T>& element) {
    // An empty value is null on this regime, not an empty list.
    return doc::read_sequence<T>(c, element, EmptyValue::invalid_type);
}

template <typename R>
util::Result<R> read_entries(const Cursor& owner, const std::vector<detail::Entry>& entries,
                             const std::vector<Field<R>>& fields, R out) {
    return detail::read_entries(owner, entries, fields, std::move(out));
}

template <typename R>
util::Result<R> read_items(const Cursor& owner, const std::vector<Cursor>& items, std::string_view record,
                           const std::vector<Field<R>>& fields, R out) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < items.size()) {
            QV_TRY_VOID(fields[i].read(out, items[i]));
        } else if (fields[i].presence == Presence::required) {
            return util::fail(owner.error("invalid length " + std::to_string(i) + ", expected " + std::string(record) +
                                          " with " + std::to_string(fields.size()) +
                                          (fields.size() == 1 ? " element" : " elements")));
        } else {
            fields[i].set_default(out);
        }
    }
    if (items.size() > fields.size())
        return util::fail(owner.error("invalid length " + std::to_string(items.size()) + ", expected " +
                                      elements_in_sequence(fields.size())));
    return out;
}

template <typename R>
util::Result<R> read_record(const Cursor& c, std::string_view name, const std::vector<Field<R>>& fields, R out) {
    const std::string record = "struct " + std::string(name);
    Shape shape = QV_TRY(shape_of(c, record));
    if (shape.items) return read_items(c, *shape.items, record, fields, std::move(out));
    return collected::read_entries(c, shape.entries, fields, std::move(out));
}

}  // namespace installer_commons::doc::collected
