#pragma once
// Field-error maps: what a field check answers, and the error payload of the validation
// commands.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer_commons::config::validation {

struct FieldError {
    std::string code;
    std::optional<std::string> message;
    std::map<std::string, nlohmann::json> params;

    bool operator==(const FieldError&) const = default;
};

class FieldErrorMap {
public:
    using List = std::vector<FieldError>;
    // Shared only between copies of one map and never changed after it is stored.
    using Nested = std::shared_ptr<const FieldErrorMap>;
    using Indexed = std::map<std::uint64_t, FieldErrorMap>;
    using Entry = std::variant<List, Nested, Indexed>;

    // Appends an error to the field's list, creating the list when the field has none.
    void add(const std::string& field, FieldError error);
    // Stores a non-empty child map as the field's nested entry; an empty child is dropped.
    void add_nested(const std::string& field, FieldErrorMap child);
    // Stores a non-empty element map at a list position of the field.
    void add_indexed(const std::string& field, std::uint64_t position, FieldErrorMap child);

    bool is_empty() const { return entries_.empty(); }
    // The list entries only.
    std::map<std::string, List> field_level() const;
    const std::map<std::string, Entry>& entries() const { return entries_; }

    // The JSON form: every object's members in byte order of their names; `message` null
    // when absent.
    nlohmann::json to_json() const;

private:
    std::map<std::string, Entry> entries_;
};

// None for an empty map, otherwise its JSON form.
std::optional<nlohmann::json> validation_errors_to_json(const FieldErrorMap& map);

// The map of an argument that cannot be read: the field "schema" with one error of code
// "invalid" whose message is the reader's text.
FieldErrorMap schema_error(const std::string& reader_error);

}  // namespace installer_commons::config::validation
