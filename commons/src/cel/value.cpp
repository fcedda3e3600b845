/*
 * Gives expression values their shared behaviour: type names, debug text, comparison, map lookup,
 * conversion to and from JSON, and the reading and writing of durations and timestamps. Numbers
 * compare by mathematical value across the two integer kinds and double; equals and map_find both
 * follow that rule, so 1 and 1u match as values and as map keys. Conversions that can fail return
 * a util::Result, and nested JSON errors say where they arose. Durations and timestamps are
 * __int128 counts of nanoseconds; the parsers pass their totals to make_duration and
 * make_timestamp for the range check, while the format functions serve both debug text and JSON.
 */
#include "cel/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/base64.h"
#include "util/unicode.h"

namespace installer_commons::cel {

// These names are also the debug text of type values. The return after the switch answers for a
// number that matches no enumerator.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::null: return "null_type";
        case Kind::boolean: return "bool";
        case Kind::int64: return "int";
        case Kind::uint64: return "uint";
        case Kind::dbl: return "double";
        case Kind::string: return "string";
        case Kind::bytes: return "bytes";
        case Kind::list: return "list";
        case Kind::map: return "map";
        case Kind::type: return "type";
        case Kind::duration: return "google.protobuf.Duration";
        case Kind::timestamp: return "google.protobuf.Timestamp";
    }
    return "unknown";
}

// The indices follow the order of the alternatives in v_. Reordering them would break this method
// and to_text, and the default branch would hide it.
Kind MapKey::kind() const {
    switch (v_.index()) {
        case 0: return Kind::boolean;
        case 1: return Kind::int64;
        case 2: return Kind::uint64;
        default: return Kind::string;
    }
}

Value MapKey::to_value() const {
    return std::visit([](const auto& x) { return Value(x); }, v_);
}

// Gives the bare text used as a JSON object name. Strings come back unquoted and the kind is not
// kept: int 1 and uint 1 both give 1.
std::string MapKey::to_text() const {
    switch (v_.index()) {
        case 0: return std::get<bool>(v_) ? "true" : "false";
        case 1: return std::to_string(std::get<std::int64_t>(v_));
        case 2: return std::to_string(std::get<std::uint64_t>(v_));
        default: return std::get<std::string>(v_);
    }
}

bool is_numeric(Kind k) { return k == Kind::int64 || k == Kind::uint64 || k == Kind::dbl; }

namespace {

// std::to_chars writes the shortest text that reads back as the same double, so 1.0 becomes 1. It
// adds no terminator, hence the string is built up to res.ptr.
std::string format_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

// Sign of (i - d) for a finite or infinite d that is not NaN.
int cmp_int_double(std::int64_t i, double d) {
    // The bound is 2^63, which a double holds exactly, unlike the largest int64. The lower bound
    // is strict because -2^63 is itself an int64. Both tests must come before the cast below,
    // which is undefined for values out of range.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    // Comparing whole parts as integers avoids turning i into a double, which would round it above
    // 2^53. The fraction settles ties: 2 against 2.5 leaves 0.5 and gives -1, while -2 against
    // -2.5 leaves -0.5 and gives 1.
    double t = std::trunc(d);
    auto ti = static_cast<std::int64_t>(t);
    if (i < ti) return -1;
    if (i > ti) return 1;
    double frac = d - t;
    return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

// Works like cmp_int_double with 2^64 as the upper bound, and d must not be NaN here either.
// Negative d has returned before the cast, so the leftover fraction can only be zero or positive.
int cmp_uint_double(std::uint64_t u, double d) {
    if (d >= 18446744073709551616.0) return -1;
    if (d < 0) return 1;
    double t = std::trunc(d);
    auto tu = static_cast<std::uint64_t>(t);
    if (u < tu) return -1;
    if (u > tu) return 1;
    return d - t > 0 ? -1 : 0;
}

template <typename T>
int three_way(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Escapes only the double quote and the backslash; other bytes, control characters included, are
// copied unchanged.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Bounds the recursion of from_json_at. The root has depth 0, so a value 512 levels below it is
// accepted and one at 513 fails.
constexpr int kMaxJsonDepth = 512;

// Converts depth first. The path serves only error messages and grows with each step, for example
// to "the root.items[2]".
util::Result<Value> from_json_at(const nlohmann::json& json, const std::string& path, int depth) {
    if (depth > kMaxJsonDepth) return util::fail("value nested too deeply at " + path);
    switch (json.type()) {
        case nlohmann::json::value_t::null:
        // A discarded value, which the JSON library yields for a failed parse without exceptions,
        // is treated as null.
        case nlohmann::json::value_t::discarded: return Value();
        case nlohmann::json::value_t::boolean: return Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here.
            // It becomes an int64 whenever it fits; only numbers from 9223372036854775808 up stay
            // uint64.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<std::int64_t>(u));
            return Value(u);
        }
        case nlohmann::json::value_t::number_float: return Value(json.get<double>());
        case nlohmann::json::value_t::string: {
            const auto& s = json.get_ref<const std::string&>();
            if (!util::is_valid_utf8(s)) return util::fail("text at " + path + " is not valid UTF-8");
            return Value(s);
        }
        case nlohmann::json::value_t::binary: {
            const auto& b = json.get_binary();
            return Value(Bytes{std::string(b.begin(), b.end())});
        }
        case nlohmann::json::value_t::array: {
            List list;
            list.reserve(json.size());
            for (std::size_t i = 0; i < json.size(); ++i)
                list.push_back(QV_TRY(from_json_at(json[i], path + "[" + std::to_string(i) + "]", depth + 1)));
            return Value(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            Map map;
            for (const auto& [k, v] : json.items()) {
                // Checked before the key joins the path, so the message names only the enclosing
                // object and never carries the invalid bytes.
                if (!util::is_valid_utf8(k)) return util::fail("a key in " + path + " is not valid UTF-8");
                // Object names stay string keys even when they look like numbers: "1" does not
                // become the int key 1.
                map.emplace(MapKey(k), QV_TRY(from_json_at(v, path + "." + k, depth + 1)));
            }
            return Value(std::move(map));
        }
    }
    return Value();
}

}  // namespace

// Builds the text recursively. The u suffix keeps uint 1u apart from int 1, and strings are quoted
// so that "1" differs from both.
std::string Value::debug_string() const {
    switch (kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return as_bool() ? "true" : "false";
        case Kind::int64: return std::to_string(as_int());
        case Kind::uint64: return std::to_string(as_uint()) + "u";
        case Kind::dbl: return format_double(as_double());
        case Kind::string: return quote(as_string());
        case Kind::bytes: return "b" + quote(as_bytes().data);
        case Kind::list: {
            std::string out = "[";
            // A size above 1 means something already follows the opening bracket, so the separator
            // goes before each element but the first. The map case uses the same test.
            for (const auto& v : as_list()) out += (out.size() > 1 ? ", " : "") + v.debug_string();
            return out + "]";
        }
        case Kind::map: {
            std::string out = "{";
            for (const auto& [k, v] : as_map())
                out += (out.size() > 1 ? ", " : "") + k.to_value().debug_string() + ": " + v.debug_string();
            return out + "}";
        }
        case Kind::type: return std::string(kind_name(as_type().of));
        case Kind::duration: return "duration(\"" + format_duration(as_duration()) + "\")";
        case Kind::timestamp: return "timestamp(\"" + format_timestamp(as_timestamp()) + "\")";
    }
    return "?";
}

// Returns -1, 0 or 1 for the order of a and b, and 2 when either is NaN and no order exists.
// Callers must handle 2 before testing for a positive result. Both values must be numeric, since
// the default branches read whatever remains as a double.
int compare_numbers(const Value& a, const Value& b) {
    switch (a.kind()) {
        case Kind::int64:
            switch (b.kind()) {
                case Kind::int64: return three_way(a.as_int(), b.as_int());
                case Kind::uint64:
                    // Must precede the cast, which would turn -1 into 18446744073709551615 and
                    // make it look larger than b.
                    if (a.as_int() < 0) return -1;
                    return three_way(static_cast<std::uint64_t>(a.as_int()), b.as_uint());
                default:
                    if (std::isnan(b.as_double())) return 2;
                    return cmp_int_double(a.as_int(), b.as_double());
            }
        case Kind::uint64:
            switch (b.kind()) {
                case Kind::int64: {
                    // Swaps the operands to reuse the int64 branch and flips the sign. The 2 for
                    // NaN is passed on as it is, because negating it would give -2.
                    int r = compare_numbers(b, a);
                    return r == 2 ? 2 : -r;
                }
                case Kind::uint64: return three_way(a.as_uint(), b.as_uint());
                default:
                    if (std::isnan(b.as_double())) return 2;
                    return cmp_uint_double(a.as_uint(), b.as_double());
            }
        default: {
            double d = a.as_double();
            if (b.kind() == Kind::dbl) {
                double e = b.as_double();
                if (std::isnan(d) || std::isnan(e)) return 2;
                return three_way(d, e);
            }
            // Here b is an integer, so the swapped call lands in an integer branch with the double
            // second and recurses no further.
            int r = compare_numbers(b, a);
            return r == 2 ? 2 : -r;
        }
    }
}

// Numeric kinds are compared by value, so 1, 1u and 1.0 are equal; other kinds must match exactly.
// NaN equals nothing, itself included, so a list holding NaN is not equal to itself.
bool equals(const Value& a, const Value& b) {
    if (is_numeric(a.kind()) && is_numeric(b.kind())) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::null: return true;
        case Kind::boolean: return a.as_bool() == b.as_bool();
        case Kind::string: return a.as_string() == b.as_string();
        case Kind::bytes: return a.as_bytes() == b.as_bytes();
        case Kind::type: return a.as_type() == b.as_type();
        case Kind::duration: return a.as_duration() == b.as_duration();
        case Kind::timestamp: return a.as_timestamp() == b.as_timestamp();
        case Kind::list: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equals(x[i], y[i])) return false;
            return true;
        }
        case Kind::map: {
            const auto& x = a.as_map();
            const auto& y = b.as_map();
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                // Going through map_find lets {1: "a"} equal {1u: "a"}, and makes the order of
                // entries irrelevant.
                const Value* other = map_find(y, k);
                if (!other || !equals(v, *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

// Turns a value into a key for map_find or for a map entry. Null, bytes, lists, maps, types,
// durations and timestamps are refused.
util::Result<MapKey> to_map_key(const Value& v) {
    switch (v.kind()) {
        case Kind::boolean: return MapKey(v.as_bool());
        case Kind::int64: return MapKey(v.as_int());
        case Kind::uint64: return MapKey(v.as_uint());
        case Kind::string: return MapKey(v.as_string());
        case Kind::dbl: {
            double d = v.as_double();
            // Whole doubles become integer keys, so 1.0 finds the entry for 1. NaN fails the trunc
            // test, and infinities pass it but fail both range tests.
            if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                return MapKey(static_cast<std::int64_t>(d));
            // Reached with success only from 2^63 up, as smaller whole numbers have returned
            // already: 1e19 becomes the uint64 key 10000000000000000000.
            if (d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0)
                return MapKey(static_cast<std::uint64_t>(d));
            return util::fail("unsupported key type: double " + v.debug_string() + " has no integer value");
        }
        default: return util::fail("unsupported key type: " + std::string(v.type_name()));
    }
}

// Tries the key as given first, then its counterpart in the other integer kind. The result points
// into the map, so it is valid only while that entry exists; it is null when nothing matches.
const Value* map_find(const Map& map, const MapKey& key) {
    if (auto it = map.find(key); it != map.end()) return &it->second;
    // The same number under the other integer kind.
    if (key.kind() == Kind::int64) {
        auto i = std::get<std::int64_t>(key.raw());
        // A negative number has no uint64 counterpart, and the cast would wrap it to an unrelated
        // key.
        if (i >= 0)
            if (auto it = map.find(MapKey(static_cast<std::uint64_t>(i))); it != map.end()) return &it->second;
    } else if (key.kind() == Kind::uint64) {
        auto u = std::get<std::uint64_t>(key.raw());
        // Above the int64 maximum there is no signed counterpart to look for.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            if (auto it = map.find(MapKey(static_cast<std::int64_t>(u))); it != map.end()) return &it->second;
    }
    return nullptr;
}

util::Result<Value> from_json(const nlohmann::json& json) { return from_json_at(json, "the root", 0); }

// Does not fully mirror from_json: bytes become base64 text, timestamps become text and durations
// become a count of nanoseconds, so reading the JSON back yields strings and integers for them.
util::Result<nlohmann::json> to_json(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return nlohmann::json(nullptr);
        case Kind::boolean: return nlohmann::json(value.as_bool());
        case Kind::int64: return nlohmann::json(value.as_int());
        case Kind::uint64: return nlohmann::json(value.as_uint());
        case Kind::dbl: {
            double d = value.as_double();
            // JSON has no notation for NaN or infinity, so they are written as null.
            if (!std::isfinite(d)) return nlohmann::json(nullptr);
            return nlohmann::json(d);
        }
        case Kind::string: return nlohmann::json(value.as_string());
        case Kind::bytes: return nlohmann::json(util::base64_encode(value.as_bytes().data));
        case Kind::list: {
            auto out = nlohmann::json::array();
            std::size_t i = 0;
            for (const auto& v : value.as_list()) {
                auto j = to_json(v);
                // Each level adds its position as the error travels outwards, so the innermost
                // place is named first.
                if (!j) return util::fail(j.error().message() + " (list element " + std::to_string(i) + ")");
                out.push_back(std::move(*j));
                ++i;
            }
            return out;
        }
        case Kind::map: {
            auto out = nlohmann::json::object();
            for (const auto& [k, v] : value.as_map()) {
                auto j = to_json(v);
                if (!j) return util::fail(j.error().message() + " (map entry " + k.to_value().debug_string() + ")");
                out[k.to_text()] = std::move(*j);
            }
            return out;
        }
        case Kind::type:
            return util::fail("a type value (" + value.debug_string() + ") has no JSON form");
        case Kind::duration: {
            __int128 ns = value.as_duration().nanos;
            // An int64 count of nanoseconds covers about 292 years, while make_duration admits
            // about 10000. The test is done in __int128, before the narrowing cast.
            if (ns > std::numeric_limits<std::int64_t>::max() || ns < std::numeric_limits<std::int64_t>::min())
                return util::fail("the duration " + format_duration(value.as_duration()) +
                                  " does not fit a signed 64-bit count of nanoseconds");
            return nlohmann::json(static_cast<std::int64_t>(ns));
        }
        case Kind::timestamp: return nlohmann::json(format_timestamp(value.as_timestamp()));
    }
    return util::fail("value has no JSON form");
}

}  // namespace installer_commons::cel

// ---- durations and timestamps ----

namespace installer_commons::cel {

namespace {

// The limits below are __int128 because their products with this factor, around 3e20 for
// durations, overflow 64 bits.
constexpr __int128 kNanosPerSecond = 1000000000;
// Equals 10000 years of 365.25 days.
constexpr __int128 kMaxDurationSeconds = 315576000000;
constexpr __int128 kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr __int128 kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    // The month counts from March as 0, and (153 * month + 2) / 5 is the number of days before it:
    // April gives 155 / 5 = 31, January 1532 / 5 = 306.
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and doe is
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same March-based years and eras.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days so that dividing by 365 gives the year of the era. Day 0 has doe
    // 135080: (135080 - 92 + 3 - 0) / 365 = 369, which is 1969 counted from March.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the following civil year, undoing the shift made in
    // days_from_civil.
    y += m <= 2;
}

// Expects a non-negative value, as zeros would land in front of a minus sign. Longer numbers are
// left uncut.
std::string pad(std::int64_t v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return s;
}

// Nine-digit fraction without trailing zeros, with its dot; empty when zero.
std::string fraction(std::int64_t nanos) {
    // Without this return the loop below would strip all nine zeros and then call back() on an
    // empty string. Other values keep a non-zero digit: 1000000 gives .001.
    if (nanos == 0) return "";
    std::string f = pad(nanos, 9);
    while (f.back() == '0') f.pop_back();
    return "." + f;
}

}  // namespace

util::Result<Duration> make_duration(__int128 nanos) {
    // The extra 999999999 nanoseconds let the last permitted second carry a full fraction, in both
    // directions.
    __int128 limit = kMaxDurationSeconds * kNanosPerSecond + (kNanosPerSecond - 1);
    if (nanos > limit || nanos < -limit) return util::fail("duration out of range");
    return Duration{nanos};
}

util::Result<Timestamp> make_timestamp(__int128 nanos) {
    if (nanos < kMinTimestampSeconds * kNanosPerSecond ||
        nanos > kMaxTimestampSeconds * kNanosPerSecond + (kNanosPerSecond - 1))
        return util::fail("timestamp out of range");
    return Timestamp{nanos};
}

// Adds up number and unit pairs, with one optional sign in front for the whole text. In 1.5h,
// whole is 1, frac 5 and scale 10, giving 3600 s + 5 * 3600 s / 10 = 5400 s. Units may come in any
// order and may repeat.
util::Result<Duration> parse_duration(std::string_view text) {
    auto bad = [&] { return util::fail("invalid duration \"" + std::string(text) + "\""); };
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the only number accepted without a unit, with or without a sign.
    if (s == "0") return Duration{0};
    if (s.empty()) return bad();
    __int128 total = 0;
    // A coarse bound, slightly above the real one, that keeps the sums in the loop from
    // overflowing; make_duration applies the exact limit at the end.
    __int128 limit = (kMaxDurationSeconds + 1) * kNanosPerSecond;
    while (!s.empty()) {
        __int128 whole = 0;
        std::size_t i = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            whole = whole * 10 + (s[i] - '0');
            // Tested after each digit, so a long run of digits stops before it can overflow whole.
            if (whole > limit) return util::fail("duration out of range");
            ++i;
        }
        bool had_digits = i > 0;
        __int128 frac = 0, scale = 1;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                if (scale < kNanosPerSecond * 1000) {  // digits below the nanosecond of an hour do not matter
                    frac = frac * 10 + (s[i] - '0');
                    scale *= 10;
                }
                had_digits = true;
                ++i;
            }
        }
        // One digit on either side of the dot is enough: .5s and 1.s pass, .s does not. It also
        // ensures that each round consumes text, so the loop ends.
        if (!had_digits) return bad();
        std::size_t u = i;
        while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
        // The unit runs to the next digit or dot. A sign in the middle becomes part of it, so
        // 1h-30m fails on the unit "h-".
        std::string_view unit = s.substr(i, u - i);
        // Nanoseconds in one unit. Microseconds may be written us or with either of two look-alike
        // characters, the micro sign and the Greek mu.
        __int128 per;
        if (unit == "h") per = 3600 * kNanosPerSecond;
        else if (unit == "m") per = 60 * kNanosPerSecond;
        else if (unit == "s") per = kNanosPerSecond;
        else if (unit == "ms") per = 1000000;
        else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") per = 1000;
        else if (unit == "ns") per = 1;
        else return bad();
        // Multiplying before dividing keeps the fraction exact down to the nanosecond; anything
        // smaller is cut off, so 0.5ns adds 0.
        total += whole * per + frac * per / scale;
        if (total > limit) return util::fail("duration out of range");
        s.remove_prefix(u);
    }
    return make_duration(negative ? -total : total);
}

// Accepts an RFC 3339 date and time with a mandatory Z or numeric offset, and returns the instant
// in UTC.
util::Result<Timestamp> parse_timestamp(std::string_view t) {
    auto bad = [&] { return util::fail("invalid timestamp \"" + std::string(t) + "\""); };
    // Reads exactly n decimal digits and checks the length itself, so it may be called at a
    // position past the end.
    auto digits = [&](std::size_t at, std::size_t n, int& out) {
        if (at + n > t.size()) return false;
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    // The size test must stay ahead of the direct indexing that follows. The shortest valid text,
    // such as 1970-01-01T00:00:00Z, has 20 characters.
    if (!digits(0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
        (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' ||
        !digits(17, 2, sec))
        return bad();
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes days_in. Second 60 is refused, so leap seconds cannot
    // be written.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || sec > 59)
        return bad();
    std::size_t i = 19;
    __int128 nanos = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t start = i;
        __int128 scale = kNanosPerSecond;
        // Each digit is worth a tenth of the one before, starting at 100000000: .25 gives
        // 200000000 + 50000000. Digits after the ninth are read but ignored.
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (scale > 1) {
                scale /= 10;
                nanos += (t[i] - '0') * scale;
            }
            ++i;
        }
        if (i == start) return bad();
    }
    int offset = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        int oh, om;
        // The length test on i + 3 has to come before the colon is read.
        if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
            return bad();
        offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return bad();
    }
    if (i != t.size()) return bad();
    // Local time minus offset gives UTC: 12:00 at +02:00 is 10:00Z. The range is checked after
    // this shift, so 0001-01-01T00:00:00+01:00 is refused although its own fields are valid.
    __int128 seconds = static_cast<__int128>(days_from_civil(y, mo, d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
    return make_timestamp(seconds * kNanosPerSecond + nanos);
}

// The sign is written separately because whole seconds alone would lose it: -500000000 has 0
// seconds and must print as -0.5s. parse_duration can read the result.
std::string format_duration(Duration d) {
    __int128 n = d.nanos < 0 ? -d.nanos : d.nanos;
    auto seconds = static_cast<std::int64_t>(n / kNanosPerSecond);
    auto rest = static_cast<std::int64_t>(n % kNanosPerSecond);
    return (d.nanos < 0 ? "-" : "") + std::to_string(seconds) + fraction(rest) + "s";
}

std::string format_timestamp(Timestamp t) {
    __int128 seconds = t.nanos / kNanosPerSecond;
    __int128 rest = t.nanos % kNanosPerSecond;
    // Division truncates towards zero, so times before 1970 need rounding down here and again for
    // the days. With nanos at -1, rest becomes 999999999 and seconds -1, then secs_of_day 86399
    // and days -1, which prints 1969-12-31T23:59:59.999999999Z.
    if (rest < 0) {
        rest += kNanosPerSecond;
        seconds -= 1;
    }
    __int128 days = seconds / 86400;
    __int128 secs_of_day = seconds % 86400;
    if (secs_of_day < 0) {
        secs_of_day += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(static_cast<std::int64_t>(days), y, m, d);
    auto sod = static_cast<std::int64_t>(secs_of_day);
    return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(sod / 3600, 2) + ":" + pad(sod / 60 % 60, 2) +
           ":" + pad(sod % 60, 2) + fraction(static_cast<std::int64_t>(rest)) + "Z";
}

}  // namespace installer_commons::cel
