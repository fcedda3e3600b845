#pragma once
// Values of the expression language: null, bool, int (signed 64-bit), uint (unsigned 64-bit),
// double, string (UTF-8 text), bytes, list, map, type values, durations and timestamps. Lists and maps are immutable
// and shared, so copying a value is cheap.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace installer_commons::cel {

enum class Kind { null, boolean, int64, uint64, dbl, string, bytes, list, map, type, duration, timestamp };

// The name of a kind as the language spells its type: "null_type", "bool", "int", "uint",
// "double", "string", "bytes", "list", "map", "type", "google.protobuf.Duration",
// "google.protobuf.Timestamp".
std::string_view kind_name(Kind kind);

class Value;

// A map key: bool, int, uint or string. Keys of different kinds are different keys.
class MapKey {
public:
    explicit MapKey(bool b) : v_(b) {}
    explicit MapKey(std::int64_t i) : v_(i) {}
    explicit MapKey(std::uint64_t u) : v_(u) {}
    explicit MapKey(std::string s) : v_(std::move(s)) {}

    Kind kind() const;
    const std::variant<bool, std::int64_t, std::uint64_t, std::string>& raw() const { return v_; }
    Value to_value() const;
    // The key as text: decimal for integers, true/false for booleans, strings unchanged.
    std::string to_text() const;

    auto operator<=>(const MapKey&) const = default;

private:
    std::variant<bool, std::int64_t, std::uint64_t, std::string> v_;
};

using List = std::vector<Value>;
using Map = std::map<MapKey, Value>;

struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

struct TypeValue {
    Kind of;
    bool operator==(const TypeValue&) const = default;
};

// A signed span of time in nanoseconds, within +-315,576,000,000 seconds (10,000 years).
struct Duration {
    __int128 nanos = 0;
    auto operator<=>(const Duration&) const = default;
};

// A point in time as nanoseconds since 1970-01-01T00:00:00Z, within the years 0001 to 9999.
struct Timestamp {
    __int128 nanos = 0;
    auto operator<=>(const Timestamp&) const = default;
};

// Range checks of durations and timestamps; the message says what is out of range.
util::Result<Duration> make_duration(__int128 nanos);
util::Result<Timestamp> make_timestamp(__int128 nanos);
// Go-style duration text: "1h30m", "-1.5s", "250ms", "3us", "10ns", "0".
util::Result<Duration> parse_duration(std::string_view text);
// RFC 3339 text: "2026-12-15T03:33:30Z", "2026-12-15T04:33:30.5+01:00".
util::Result<Timestamp> parse_timestamp(std::string_view text);
// "5400s", "-1.5s"
std::string format_duration(Duration d);
// RFC 3339 in UTC with the fraction only when not zero: "2026-12-15T03:33:30.5Z".
std::string format_timestamp(Timestamp t);

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(std::int64_t i) : v_(i) {}
    Value(std::uint64_t u) : v_(u) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
    Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
    Value(TypeValue t) : v_(t) {}
    Value(Duration d) : v_(d) {}
    Value(Timestamp t) : v_(t) {}
    // Avoids surprises with int literals in C++ code.
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    std::string_view type_name() const { return kind_name(kind()); }

    bool is_null() const { return kind() == Kind::null; }
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
    const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
    const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
    TypeValue as_type() const { return std::get<TypeValue>(v_); }
    Duration as_duration() const { return std::get<Duration>(v_); }
    Timestamp as_timestamp() const { return std::get<Timestamp>(v_); }

    // A short human-readable form for messages and tests (strings quoted).
    std::string debug_string() const;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                 std::shared_ptr<const List>, std::shared_ptr<const Map>, TypeValue, Duration, Timestamp>
        v_;
};

// Equality as the language defines it: numbers compare by value across int, uint and double
// (NaN equals nothing); values of other different kinds are unequal; lists and maps compare
// element by element.
bool equals(const Value& a, const Value& b);

// Ordering of two numbers of any numeric kinds, exactly (no rounding through double):
// -1, 0, 1, or 2 when unordered (a NaN is involved).
int compare_numbers(const Value& a, const Value& b);

bool is_numeric(Kind k);

// Turns a map index into a map key: bool, int, uint and string are keys; a double with an
// integral value looks up the integer key of the same value.
util::Result<MapKey> to_map_key(const Value& v);
// Looks a key up, also across the int and uint kinds when the value is the same.
const Value* map_find(const Map& map, const MapKey& key);

// JSON to language values: object to map with string keys, array to list, integers to int
// (to uint only above the int range), other numbers to double. Fails on text that is not
// valid UTF-8, naming where it was found.
util::Result<Value> from_json(const nlohmann::json& json);

// Language values to JSON: ints and uints to numbers, doubles to numbers (NaN and the
// infinities to null), bytes to Base64 text, durations to whole nanoseconds (failing beyond
// the signed 64-bit range), timestamps to RFC 3339 text, map keys written as text. Type
// values have no JSON form and fail.
util::Result<nlohmann::json> to_json(const Value& value);

}  // namespace installer_commons::cel
