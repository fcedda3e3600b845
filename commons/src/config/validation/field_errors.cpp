/*
 * Collects the errors of a check in a tree keyed by field name and turns that tree into JSON. An
 * entry is a list of errors, one nested map, or maps by list position, and the three ways of
 * adding each produce one of these kinds. Empty children are dropped on entry, so a map is empty
 * exactly when no error was recorded anywhere below it, and callers can use emptiness as the sign
 * of success.
 */
#include "config/validation/field_errors.h"

#include <cstdlib>

namespace installer_commons::config::validation {

void FieldErrorMap::add(const std::string& field, FieldError error) {
    // try_emplace leaves an existing entry as it is, so a second error for the field joins the
    // first. The check below therefore sees the kind stored earlier, and a mix-up of kinds stops
    // the program.
    auto [it, inserted] = entries_.try_emplace(field, List{});
    if (!std::holds_alternative<List>(it->second)) std::abort();  // a field holds one kind of entry
    std::get<List>(it->second).push_back(std::move(error));
}

void FieldErrorMap::add_nested(const std::string& field, FieldErrorMap child) {
    if (child.is_empty()) return;
    // Assignment replaces whatever the field held before, whereas the other two ways of adding
    // extend an entry of their own kind.
    entries_[field] = std::make_shared<FieldErrorMap>(std::move(child));
}

void FieldErrorMap::add_indexed(const std::string& field, std::uint64_t position, FieldErrorMap child) {
    if (child.is_empty()) return;
    auto [it, inserted] = entries_.try_emplace(field, Indexed{});
    if (!std::holds_alternative<Indexed>(it->second)) std::abort();
    // A second child for the same position replaces the first.
    std::get<Indexed>(it->second)[position] = std::move(child);
}

std::map<std::string, FieldErrorMap::List> FieldErrorMap::field_level() const {
    std::map<std::string, List> out;
    for (const auto& [field, entry] : entries_)
        if (const auto* list = std::get_if<List>(&entry)) out[field] = *list;
    return out;
}

// Recurses through nested and indexed children, so the depth of the JSON follows that of the map.
// A list becomes an array, the other two kinds become objects.
nlohmann::json FieldErrorMap::to_json() const {
    // nlohmann::json objects keep their members in byte order of the names.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [field, entry] : entries_) {
        if (const auto* list = std::get_if<List>(&entry)) {
            nlohmann::json errors = nlohmann::json::array();
            for (const auto& e : *list) {
                nlohmann::json params = nlohmann::json::object();
                for (const auto& [k, v] : e.params) params[k] = v;
                errors.push_back({{"code", e.code},
                                  {"message", e.message ? nlohmann::json(*e.message) : nlohmann::json(nullptr)},
                                  {"params", params}});
            }
            out[field] = std::move(errors);
        } else if (const auto* nested = std::get_if<Nested>(&entry)) {
            out[field] = (*nested)->to_json();
        } else {
            nlohmann::json positions = nlohmann::json::object();
            // Positions become text keys, so they are ordered as bytes and not as numbers: "10"
            // comes before "2".
            for (const auto& [pos, child] : std::get<Indexed>(entry)) positions[std::to_string(pos)] = child.to_json();
            out[field] = std::move(positions);
        }
    }
    return out;
}

std::optional<nlohmann::json> validation_errors_to_json(const FieldErrorMap& map) {
    if (map.is_empty()) return std::nullopt;
    return map.to_json();
}

FieldErrorMap schema_error(const std::string& reader_error) {
    FieldErrorMap map;
    map.add("schema", FieldError{"invalid", reader_error, {}});
    return map;
}

}  // namespace installer_commons::config::validation
