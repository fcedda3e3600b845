/*
 * Carries data between JSON text, the nlohmann value types and the free Value. parse watches the
 * nesting while the text is read, and to_value applies a limit again because it also accepts
 * values built elsewhere. In the other direction, convert does the work for both to_json and
 * write, so the two agree on how keys, tags and non-finite numbers come out.
 */
#include "doc/json.h"

#include <cmath>

#include "doc/yaml.h"

namespace installer_commons::doc::json {
namespace {

// Depth counts values, not only containers: to_value starts at 1, so a number inside two arrays is
// checked at depth 3.
util::Result<Value> to_value_at(const nlohmann::json& j, std::size_t depth) {
    if (depth > yaml::max_depth) return util::fail("recursion limit exceeded");
    switch (j.type()) {
        case nlohmann::json::value_t::null: return Value::null();
        case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            // The library stores a parsed non-negative number as unsigned. Folding it here makes 5
            // an Int, and leaves UInt for numbers from 9223372036854775808 up; read_i64 relies on
            // that to tell a number that is too large from one of the wrong type.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value::integer(static_cast<std::int64_t>(u));
            return Value::unsigned_integer(u);
        }
        case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
        case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            Sequence items;
            for (const auto& item : j) items.push_back(QV_TRY(to_value_at(item, depth + 1)));
            return Value::sequence(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            Mapping entries;
            for (const auto& [k, v] : j.items()) entries.emplace_back(Value::string(k), QV_TRY(to_value_at(v, depth + 1)));
            return Value::mapping(std::move(entries));
        }
        // Binary and discarded values end here, as a free value has no kind for them.
        default: return util::fail("unsupported JSON value");
    }
}

util::Result<std::string> key_text(const Value& key) {
    switch (key.kind()) {
        case Value::Kind::String: return key.as_string();
        case Value::Kind::Bool: return std::string(key.as_bool() ? "true" : "false");
        case Value::Kind::Int: return std::to_string(key.as_int());
        case Value::Kind::UInt: return std::to_string(key.as_uint());
        case Value::Kind::Float:
            if (!std::isfinite(key.as_float())) return util::fail("float key must be finite (got NaN or +/-inf)");
            return format_float(key.as_float());
        default: return util::fail("key must be a string");
    }
}

util::Result<nlohmann::ordered_json> convert(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return nlohmann::ordered_json(nullptr);
        case Value::Kind::Bool: return nlohmann::ordered_json(v.as_bool());
        case Value::Kind::Int: return nlohmann::ordered_json(v.as_int());
        case Value::Kind::UInt: return nlohmann::ordered_json(v.as_uint());
        case Value::Kind::Float:
            // JSON has no NaN or infinity. Replacing them here keeps them out of the result of
            // to_json too, not just out of written text.
            if (!std::isfinite(v.as_float())) return nlohmann::ordered_json(nullptr);
            return nlohmann::ordered_json(v.as_float());
        case Value::Kind::String: return nlohmann::ordered_json(v.as_string());
        case Value::Kind::Sequence: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : v.as_sequence()) out.push_back(QV_TRY(convert(item)));
            return out;
        }
        case Value::Kind::Mapping: {
            auto out = nlohmann::ordered_json::object();
            for (const auto& [k, val] : v.as_mapping()) {
                // The key is converted first, so a bad key is reported before a bad value.
                std::string key = QV_TRY(key_text(k));
                // Keys of different kinds can share a text: the integer 1 and the text "1" both
                // become "1". The later value then replaces the earlier one, at the earlier one's
                // place in the order.
                out[key] = QV_TRY(convert(val));
            }
            return out;
        }
        case Value::Kind::Tagged: {
            auto out = nlohmann::ordered_json::object();
            const auto& t = v.as_tagged();
            // The result is an object with a single key: the tag `name` gives `name` when
            // `variant` is set and `!name` otherwise.
            out[(t.variant ? "" : "!") + t.tag] = QV_TRY(convert(*t.value));
            return out;
        }
    }
    return util::fail("unsupported value");
}

}  // namespace

util::Result<nlohmann::json> parse(std::string_view text) {
    bool too_deep = false;
    // Returning false makes the library drop a value but does not stop the parse, hence the flag.
    // The outermost container has depth 0, so with a limit of 128 the 129th level arrives as depth
    // 128 and sets it.
    nlohmann::json::parser_callback_t limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
            depth >= static_cast<int>(yaml::max_depth))
            too_deep = true;
        return !too_deep;
    };
    try {
        auto j = nlohmann::json::parse(text.begin(), text.end(), limit);
        if (too_deep) return util::fail("recursion limit exceeded");
        return j;
    } catch (const nlohmann::json::exception& e) {
        // Text that is too deep may also be malformed further on; the nesting error takes
        // precedence over the syntax error.
        if (too_deep) return util::fail("recursion limit exceeded");
        return util::fail(e.what());
    }
}

util::Result<Value> to_value(const nlohmann::json& json) { return to_value_at(json, 1); }

util::Result<nlohmann::ordered_json> to_json(const Value& value) { return convert(value); }

util::Result<std::string> write(const Value& value) {
    auto j = QV_TRY(convert(value));
    // An indent of -1 puts everything on one line, false leaves non-ASCII text as UTF-8, and
    // `replace` writes U+FFFD for invalid UTF-8, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace installer_commons::doc::json
