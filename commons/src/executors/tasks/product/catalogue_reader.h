#pragma once
// The catalogue's own reading regime, on top of the shared record engine:
//  - texts are the text of any scalar as written (an unquoted 1.0 is "1.0");
//  - an optional value that is empty or an unquoted ~/null/Null/NULL counts as absent;
//  - the catalogue's maps (values, provider maps, mappings, labels ...) hold their keys in
//    ascending byte order, and a key given twice keeps the later value;
//  - free values become JSON values (core-schema scalars, text keys, later duplicate wins);
//    a locally tagged node ("!x") in a free value is a type error;
//  - records that offer a choice of forms on their own level (charts, operators) keep the
//    entries their fields do not claim, for that choice.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "doc/value.h"
#include "doc/yaml.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::reading {

using TextMap = std::map<std::string, std::string>;

// A whole catalogue text as one YAML document: an empty text fails with
// "EOF while parsing a value".
util::Result<doc::yaml::NodePtr> parse_document(std::string_view text);

// True for the forms that mean "absent" for an optional value. A value tagged !!null must be
// one of those forms.
util::Result<bool> is_absent(const doc::Cursor& c);

// True when the node carries a tag outside the YAML core schema ("!x").
bool has_local_tag(const doc::yaml::Node& node);
// The first node inside `node` (itself included, keys included) that carries a local tag.
const doc::yaml::Node* find_local_tag(const doc::yaml::Node& node);

// "invalid type: <found>, expected <what>", where a locally tagged node is found as "enum".
util::Error invalid_type(const doc::Cursor& c, std::string_view expected);

// The core-schema reading of a scalar node, where integers also take the 0b form and a sign
// before 0x/0o/0b. An integer text outside the 64-bit ranges sets `overflow`.
doc::Value resolve_number(const doc::yaml::Node& node, bool* overflow = nullptr);

// The text of any scalar; a sequence or a mapping is "invalid type: ..., expected a string".
util::Result<std::string> read_text(const doc::Cursor& c);
// A free value as a JSON value.
util::Result<nlohmann::json> read_free_json(const doc::Cursor& c);
// A map from text to text (keys and values by the text rule).
util::Result<TextMap> read_text_map(const doc::Cursor& c);

// A catalogue map: empty value gives an empty map, anything but a mapping is
// "invalid type: ..., expected a map"; each value read by `element`, later duplicate wins.
template <typename T>
util::Result<std::map<std::string, T>> read_map(const doc::Cursor& c, const doc::Reader<T>& element) {
    std::map<std::string, T> out;
    const auto& node = c.yaml_node();
    if (node.is_empty_plain()) return out;
    if (node.kind != doc::yaml::Node::Kind::Mapping) return util::fail(invalid_type(c, "a map"));
    for (const auto& [k, v] : node.entries) {
        if (!k->is_scalar()) return util::fail(invalid_type(doc::Cursor::yaml(*k, c.path()), "a string"));
        out.insert_or_assign(k->text, QV_TRY(element(c.key(k->text, v.get()))));
    }
    return out;
}

// A sequence whose items are read by `element`; an empty value is an empty list, anything but
// a sequence is "invalid type: ..., expected a sequence".
template <typename T>
util::Result<std::vector<T>> read_list(const doc::Cursor& c, const doc::Reader<T>& element) {
    std::vector<T> out;
    const auto& node = c.yaml_node();
    if (node.is_empty_plain()) return out;
    if (node.kind != doc::yaml::Node::Kind::Sequence) return util::fail(invalid_type(c, "a sequence"));
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) out.push_back(QV_TRY(element(c.index(i, node.items[i].get()))));
    return out;
}

// An optional field by the catalogue's absence rule.
template <typename R, typename M>
doc::Field<R> optional(std::string key, std::optional<M> R::*member, doc::Reader<M> reader) {
    return {std::move(key), doc::Presence::optional,
            [member, reader](R& r, const doc::Cursor& c) -> util::Status {
                if (QV_TRY(is_absent(c))) {
                    r.*member = std::nullopt;
                    return {};
                }
                r.*member = QV_TRY(reader(c));
                return {};
            },
            [member](R& r) { r.*member = std::nullopt; }};
}

// A field with a default, read by `reader` whenever the key is present.
template <typename R, typename M>
doc::Field<R> defaulted(std::string key, M R::*member, doc::Reader<M> reader) {
    return doc::defaulted<R, M>(std::move(key), member, std::move(reader), [] { return M{}; });
}

// An entry of a record that none of its fields claimed, in document order.
struct KeptEntry {
    std::string_view key;  // the key node's text
    const doc::yaml::Node* key_node;
    doc::Cursor value;
};

// Reads a record as doc::read_record does (duplicate and missing fields, record type errors),
// handing every entry that no field claims to `other` in document order. `other` may refuse
// an entry (a reference with a key it does not know) or keep it.
template <typename R>
util::Result<R> read_record_with_rest(const doc::Cursor& c, std::string_view name,
                                      const std::vector<doc::Field<R>>& fields,
                                      const std::function<util::Status(const KeptEntry&)>& other, R out = R{}) {
    doc::detail::SeenFields seen(fields.size());
    auto entries = QV_TRY(doc::detail::struct_entries(c, name));
    for (const auto& entry : entries) {
        bool claimed = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != entry.key) continue;
            if (seen[i]) return util::fail(doc::detail::duplicate_field(c, entry.key, entry.yaml));
            seen.set(i);
            QV_TRY_VOID(fields[i].read(out, entry.value));
            claimed = true;
            break;
        }
        if (!claimed) QV_TRY_VOID(other(KeptEntry{entry.key, entry.yaml, entry.value}));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].presence == doc::Presence::required) return util::fail(doc::detail::missing_field(c, fields[i].key));
        fields[i].set_default(out);
    }
    return out;
}

}  // namespace installer_commons::executors::tasks::product::reading
