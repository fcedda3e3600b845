/*
 * Builds and compares free values and gives floating-point numbers their text. A tagged value
 * holds its inner value behind a shared pointer, so copies share it, yet equality compares
 * contents, descending through lists, mappings and tags.
 */
#include "doc/value.h"

#include <charconv>
#include <cmath>

namespace installer_commons::doc {

Value Value::tagged(std::string tag, Value inner) {
    return Value(Data(Tagged{std::move(tag), std::make_shared<Value>(std::move(inner))}));
}

Value Value::variant(std::string name, Value inner) {
    return Value(Data(Tagged{std::move(name), std::make_shared<Value>(std::move(inner)), true}));
}

Value& Value::set(std::string key, Value value) {
    // No search for an existing key: setting the same key twice leaves two entries. On a value
    // that is not a mapping, as_mapping throws std::bad_variant_access.
    as_mapping().emplace_back(Value::string(std::move(key)), std::move(value));
    return *this;
}

bool Value::operator==(const Value& other) const {
    // The kinds must agree first, so an Int 1 and a UInt 1 are unequal.
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return as_bool() == other.as_bool();
        case Kind::Int: return as_int() == other.as_int();
        case Kind::UInt: return as_uint() == other.as_uint();
        case Kind::Float: {
            double a = as_float(), b = other.as_float();
            // NaN counts as equal to NaN, so a tree holding one still equals its copy.
            return a == b || (std::isnan(a) && std::isnan(b));
        }
        case Kind::String: return as_string() == other.as_string();
        case Kind::Sequence: return as_sequence() == other.as_sequence();
        // Entries are compared in order: the same keys in another order make a different mapping.
        case Kind::Mapping: return as_mapping() == other.as_mapping();
        case Kind::Tagged:
            return as_tagged().tag == other.as_tagged().tag && as_tagged().variant == other.as_tagged().variant &&
                   *as_tagged().value == *other.as_tagged().value;
    }
    return false;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX  -> plain decimal
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // value = 0.digits * 10^(exponent+1)
    int point = exponent + 1;  // position of the decimal point within digits
    std::string out;
    // 0.001 arrives as "1e-03": digits "1", point -2, so two zeros go before the digit. 1e20 has
    // point 21 and one digit, so 20 zeros and ".0" follow. 1.5 has digits "15" and point 1, which
    // splits them.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

}  // namespace installer_commons::doc
