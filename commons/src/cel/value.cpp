#include "cel/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace installer_commons::cel {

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
    }
    return "unknown";
}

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

std::string format_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

// Sign of (i - d) for a finite or infinite d that is not NaN.
int cmp_int_double(std::int64_t i, double d) {
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double t = std::trunc(d);
    auto ti = static_cast<std::int64_t>(t);
    if (i < ti) return -1;
    if (i > ti) return 1;
    double frac = d - t;
    return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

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

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    if (i + 1 == in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

constexpr int kMaxJsonDepth = 512;

util::Result<Value> from_json_at(const nlohmann::json& json, const std::string& path, int depth) {
    if (depth > kMaxJsonDepth) return util::fail("value nested too deeply at " + path);
    switch (json.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return Value();
        case nlohmann::json::value_t::boolean: return Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<std::int64_t>(u));
            return Value(u);
        }
        case nlohmann::json::value_t::number_float: return Value(json.get<double>());
        case nlohmann::json::value_t::string: {
            const auto& s = json.get_ref<const std::string&>();
            if (!valid_utf8(s)) return util::fail("text at " + path + " is not valid UTF-8");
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
                if (!valid_utf8(k)) return util::fail("a key in " + path + " is not valid UTF-8");
                map.emplace(MapKey(k), QV_TRY(from_json_at(v, path + "." + k, depth + 1)));
            }
            return Value(std::move(map));
        }
    }
    return Value();
}

}  // namespace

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
    }
    return "?";
}

int compare_numbers(const Value& a, const Value& b) {
    switch (a.kind()) {
        case Kind::int64:
            switch (b.kind()) {
                case Kind::int64: return three_way(a.as_int(), b.as_int());
                case Kind::uint64:
                    if (a.as_int() < 0) return -1;
                    return three_way(static_cast<std::uint64_t>(a.as_int()), b.as_uint());
                default:
                    if (std::isnan(b.as_double())) return 2;
                    return cmp_int_double(a.as_int(), b.as_double());
            }
        case Kind::uint64:
            switch (b.kind()) {
                case Kind::int64: {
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
            int r = compare_numbers(b, a);
            return r == 2 ? 2 : -r;
        }
    }
}

bool equals(const Value& a, const Value& b) {
    if (is_numeric(a.kind()) && is_numeric(b.kind())) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::null: return true;
        case Kind::boolean: return a.as_bool() == b.as_bool();
        case Kind::string: return a.as_string() == b.as_string();
        case Kind::bytes: return a.as_bytes() == b.as_bytes();
        case Kind::type: return a.as_type() == b.as_type();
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
                const Value* other = map_find(y, k);
                if (!other || !equals(v, *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

util::Result<MapKey> to_map_key(const Value& v) {
    switch (v.kind()) {
        case Kind::boolean: return MapKey(v.as_bool());
        case Kind::int64: return MapKey(v.as_int());
        case Kind::uint64: return MapKey(v.as_uint());
        case Kind::string: return MapKey(v.as_string());
        case Kind::dbl: {
            double d = v.as_double();
            if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                return MapKey(static_cast<std::int64_t>(d));
            if (d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0)
                return MapKey(static_cast<std::uint64_t>(d));
            return util::fail("unsupported key type: double " + v.debug_string() + " has no integer value");
        }
        default: return util::fail("unsupported key type: " + std::string(v.type_name()));
    }
}

const Value* map_find(const Map& map, const MapKey& key) {
    if (auto it = map.find(key); it != map.end()) return &it->second;
    // The same number under the other integer kind.
    if (key.kind() == Kind::int64) {
        auto i = std::get<std::int64_t>(key.raw());
        if (i >= 0)
            if (auto it = map.find(MapKey(static_cast<std::uint64_t>(i))); it != map.end()) return &it->second;
    } else if (key.kind() == Kind::uint64) {
        auto u = std::get<std::uint64_t>(key.raw());
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            if (auto it = map.find(MapKey(static_cast<std::int64_t>(u))); it != map.end()) return &it->second;
    }
    return nullptr;
}

util::Result<Value> from_json(const nlohmann::json& json) { return from_json_at(json, "the root", 0); }

util::Result<nlohmann::json> to_json(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return nlohmann::json(nullptr);
        case Kind::boolean: return nlohmann::json(value.as_bool());
        case Kind::int64: return nlohmann::json(value.as_int());
        case Kind::uint64: return nlohmann::json(value.as_uint());
        case Kind::dbl: {
            double d = value.as_double();
            if (!std::isfinite(d)) return nlohmann::json(nullptr);
            return nlohmann::json(d);
        }
        case Kind::string: return nlohmann::json(value.as_string());
        case Kind::bytes: return nlohmann::json(base64(value.as_bytes().data));
        case Kind::list: {
            auto out = nlohmann::json::array();
            std::size_t i = 0;
            for (const auto& v : value.as_list()) {
                auto j = to_json(v);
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
    }
    return util::fail("value has no JSON form");
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace installer_commons::cel
