#pragma once
// The record-reading engine shared by every document of the installer. A record is declared
// once as a list of fields (key, required/defaulted/optional, how its value is read) and read
// by the same rules from a YAML node or a JSON value:
//  - a mapping (YAML; an empty plain scalar counts as an empty mapping) or an object (JSON),
//    or in JSON an array holding the values in declaration order;
//  - entries in document order (YAML) or ascending key order (JSON);
//  - unknown keys (the merge key "<<" among them) skipped with their values;
//  - a known key given twice: "duplicate field `key`";
//  - after the entries, the first missing required key: "missing field `key`".
// YAML errors carry the path of the failing value and its line and column.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/value.h"
#include "doc/yaml.h"
#include "util/error.h"

namespace installer_commons::doc {

// A value being read, with the path that names it in messages. A cursor made by key() or
// index() refers back to the cursor it was made from, which must outlive it (as it does while a
// document is read from the top down): the path is only built when a message needs it. A
// copied cursor holds its path itself.
class Cursor {
public:
    static Cursor yaml(const yaml::Node& node, std::string path = {}) { return Cursor(&node, nullptr, std::move(path)); }
    static Cursor json(const nlohmann::json& value) { return Cursor(nullptr, &value, {}); }

    Cursor(const Cursor& other) : yaml_(other.yaml_), json_(other.json_), base_(other.path()) {}
    Cursor(Cursor&&) noexcept = default;
    Cursor& operator=(const Cursor& other) {
        if (this != &other) *this = Cursor(other);
        return *this;
    }
    Cursor& operator=(Cursor&&) noexcept = default;

    bool is_yaml() const { return yaml_ != nullptr; }
    const yaml::Node& yaml_node() const { return *yaml_; }
    const nlohmann::json& json_value() const { return *json_; }
    // "bundles[0].charts[2]": keys joined by dots, list positions in brackets.
    std::string path() const;

    // `key` must stay valid as long as the cursor made here (a key of the document, a literal).
    Cursor key(std::string_view key, const yaml::Node* node) const;
    Cursor key(std::string_view key, const nlohmann::json& value) const;
    Cursor index(std::size_t i, const yaml::Node* node) const;
    Cursor index(std::size_t i, const nlohmann::json& value) const;

    // The reading rules' null: a plain "", "~", "null", "Null", "NULL" or a null tag in YAML;
    // null in JSON.
    bool is_null() const;
    // The description of the value in error messages: "unit value", "boolean `true`",
    // "integer `1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string found() const;

    // An error about this value: in YAML with its path and position.
    util::Error error(std::string message) const;
    util::Error invalid_type(std::string_view expected) const {
        return error("invalid type: " + found() + ", expected " + std::string(expected));
    }
    util::Error invalid_value(std::string_view expected) const {
        return error("invalid value: " + found() + ", expected " + std::string(expected));
    }

private:
    enum class Step : unsigned char { root, key, index };
    Cursor(const yaml::Node* y, const nlohmann::json* j, std::string path) : yaml_(y), json_(j), base_(std::move(path)) {}
    Cursor(const yaml::Node* y, const nlohmann::json* j, const Cursor* parent, Step step, std::string_view key,
           std::size_t index)
        : yaml_(y), json_(j), parent_(parent), step_(step), key_(key), index_(index) {}
    const yaml::Node* yaml_;
    const nlohmann::json* json_;
    const Cursor* parent_ = nullptr;
    Step step_ = Step::root;
    std::string_view key_;
    std::size_t index_ = 0;
    std::string base_;  // the path of a root or copied cursor
};

// Describes a JSON value or a free value as error messages do.
std::string describe(const nlohmann::json& value);
std::string describe(const Value& value);

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a`", "`a` or `b`").
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names);
std::string expected_list(const std::vector<std::string_view>& names);

// Value readers.
util::Result<std::string> read_string(const Cursor& c);
util::Result<bool> read_bool(const Cursor& c);
util::Result<std::int64_t> read_i64(const Cursor& c);
util::Result<std::uint64_t> read_u64(const Cursor& c);
// An unsigned integer bounded by max, "invalid value: integer `n`, expected <what>" otherwise.
util::Result<std::uint64_t> read_unsigned(const Cursor& c, std::uint64_t max, std::string_view what);
// A free value: YAML by the core schema with tags and order kept, JSON kind by kind.
util::Result<Value> read_free_value(const Cursor& c);
// What a YAML value with no text and no style (`key:`) is to a list reader.
enum class EmptyValue { empty_list, invalid_type };

// A list whose elements are read by the given reader; a YAML empty value is an empty list.
template <typename T>
util::Result<std::vector<T>> read_list(const Cursor& c, const std::function<util::Result<T>(const Cursor&)>& element);
// The one sequence reader under every list of both forms: anything but a sequence (or an array)
// is "invalid type: ..., expected a sequence".
template <typename T>
util::Result<std::vector<T>> read_sequence(const Cursor& c, const std::function<util::Result<T>(const Cursor&)>& element,
                                           EmptyValue empty);

template <typename T>
using Reader = std::function<util::Result<T>(const Cursor&)>;

enum class Presence { required, defaulted, optional };

template <typename R>
struct Field {
    std::string key;
    Presence presence;
    std::function<util::Status(R&, const Cursor&)> read;
    std::function<void(R&)> set_default;
    // Further names of the same key: they fill the same member and count as the same key.
    std::vector<std::string> aliases = {};

    bool matches(std::string_view name) const {
        if (key == name) return true;
        for (const auto& alias : aliases)
            if (alias == name) return true;
        return false;
    }
};

// The field, also read under a second name; messages name the field's own key.
template <typename R>
Field<R> with_alias(Field<R> field, std::string alias) {
    field.aliases.push_back(std::move(alias));
    return field;
}

template <typename R, typename M>
Field<R> required(std::string key, M R::*member, Reader<M> reader) {
    return {std::move(key), Presence::required,
            [member, reader](R& r, const Cursor& c) -> util::Status {
                r.*member = QV_TRY(reader(c));
                return {};
            },
            nullptr};
}

template <typename R, typename M>
Field<R> defaulted(std::string key, M R::*member, Reader<M> reader, std::function<M()> make_default) {
    return {std::move(key), Presence::defaulted,
            [member, reader](R& r, const Cursor& c) -> util::Status {
                r.*member = QV_TRY(reader(c));
                return {};
            },
            [member, make_default](R& r) { r.*member = make_default(); }};
}

// An optional value: absent when the key is missing or its value is null.
template <typename R, typename M>
Field<R> optional(std::string key, std::optional<M> R::*member, Reader<M> reader) {
    return {std::move(key), Presence::optional,
            [member, reader](R& r, const Cursor& c) -> util::Status {
                if (c.is_null()) {
                    r.*member = std::nullopt;
                    return {};
                }
                r.*member = QV_TRY(reader(c));
                return {};
            },
            [member](R& r) { r.*member = std::nullopt; }};
}

// A field read by a function of its own (for keys whose reading touches several members).
template <typename R>
Field<R> custom(std::string key, Presence presence, std::function<util::Status(R&, const Cursor&)> read,
                std::function<void(R&)> set_default = nullptr) {
    return {std::move(key), presence, std::move(read), std::move(set_default)};
}

namespace detail {
struct Entry {
    std::string_view key;  // the key node's text (YAML) or the object's key (JSON)
    const yaml::Node* yaml = nullptr;  // the key node (for positions)
    Cursor value;
};
// The entries of a value read as the record "struct <name>", or the error for a value that is
// no record.
util::Result<std::vector<Entry>> struct_entries(const Cursor& c, std::string_view name);
util::Error missing_field(const Cursor& c, std::string_view key);
util::Error duplicate_field(const Cursor& c, std::string_view key, const yaml::Node* key_node);
}  // namespace detail

namespace detail {
// Reads the fields of a record from its entries: duplicate known keys refused, unknown keys
// skipped, then the first missing required key refused and the others defaulted.
// Which fields of a record were given (a record has few fields: they fit one word, else a
// list is kept).
class SeenFields {
public:
    explicit SeenFields(std::size_t count) {
        if (count > 64) more_.assign(count, false);
    }
    bool operator[](std::size_t i) const { return more_.empty() ? (bits_ >> i & 1) != 0 : more_[i]; }
    void set(std::size_t i) {
        if (more_.empty()) bits_ |= std::uint64_t{1} << i;
        else more_[i] = true;
    }

private:
    std::uint64_t bits_ = 0;
    std::vector<bool> more_;
};

template <typename R>
util::Result<R> read_entries(const Cursor& owner, const std::vector<Entry>& entries, const std::vector<Field<R>>& fields,
                             R out) {
    SeenFields seen(fields.size());
    for (const auto& entry : entries) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].matches(entry.key)) continue;
            if (seen[i]) return util::fail(duplicate_field(owner, fields[i].key, entry.yaml));
            seen.set(i);
            QV_TRY_VOID(fields[i].read(out, entry.value));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].presence == Presence::required) return util::fail(missing_field(owner, fields[i].key));
        fields[i].set_default(out);
    }
    return out;
}
}  // namespace detail

// Reads a record declared by its fields. `name` is the record's name in messages
// ("Config" gives "struct Config").
template <typename R>
util::Result<R> read_record(const Cursor& c, std::string_view name, const std::vector<Field<R>>& fields, R out = R{}) {
    if (!c.is_yaml() && c.json_value().is_array()) {
        const std::string record = "struct " + std::string(name);
        const auto& array = c.json_value();
        if (array.size() > fields.size())
            return util::fail(c.error("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array"));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < array.size()) {
                QV_TRY_VOID(fields[i].read(out, c.index(i, array[i])));
            } else if (fields[i].presence == Presence::required) {
                return util::fail(c.error("invalid length " + std::to_string(i) + ", expected " + record + " with " +
                                          std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements")));
            } else {
                fields[i].set_default(out);
            }
        }
        return out;
    }
    auto entries = QV_TRY(detail::struct_entries(c, name));
    return detail::read_entries(c, entries, fields, std::move(out));
}

template <typename T>
util::Result<std::vector<T>> read_list(const Cursor& c, const std::function<util::Result<T>(const Cursor&)>& element) {
    return read_sequence<T>(c, element, EmptyValue::empty_list);
}

template <typename T>
util::Result<std::vector<T>> read_sequence(const Cursor& c, const std::function<util::Result<T>(const Cursor&)>& element,
                                           EmptyValue empty) {
    std::vector<T> out;
    if (c.is_yaml()) {
        const auto& node = c.yaml_node();
        if (empty == EmptyValue::empty_list && node.is_empty_plain()) return out;
        if (node.kind != yaml::Node::Kind::Sequence) return util::fail(c.invalid_type("a sequence"));
        out.reserve(node.items.size());
        for (std::size_t i = 0; i < node.items.size(); ++i) out.push_back(QV_TRY(element(c.index(i, node.items[i].get()))));
        return out;
    }
    const auto& j = c.json_value();
    if (!j.is_array()) return util::fail(c.invalid_type("a sequence"));
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) out.push_back(QV_TRY(element(c.index(i, j[i]))));
    return out;
}

}  // namespace installer_commons::doc
