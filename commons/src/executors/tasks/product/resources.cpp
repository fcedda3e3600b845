#include "executors/tasks/product/resources.h"

#include "doc/value.h"
#include "executors/tasks/product/catalogue_reader.h"

namespace installer_commons::executors::tasks::product {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest magnitude the quantity arithmetic holds (96-bit decimal mantissa).
constexpr std::string_view max_decimal = "79228162514264337593543950335";

bool valid_suffix(std::string_view s) {
    if (s.empty()) return true;
    static constexpr std::string_view suffixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "n", "u",
                                                    "m",  "k",  "M",  "G",  "T",  "P",  "E"};
    for (auto suffix : suffixes)
        if (s == suffix) return true;
    if (s[0] != 'e' && s[0] != 'E') return false;
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// A float as the shortest decimal text that reads back to it, with no exponent and no
// trailing ".0": 1.5 -> "1.5", 2.0 -> "2", 1e3 -> "1000".
std::string float_text(double d) {
    std::string t = doc::format_float(d);
    if (t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

}  // namespace

util::Status check_quantity(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::size_t i = 0;
    std::size_t int_start = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    std::string_view integer = s.substr(int_start, i);
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (integer.empty() && frac_digits == 0) return util::fail("quantity parsing failed");
    if (!valid_suffix(s.substr(i))) return util::fail("quantity parsing failed");
    while (integer.size() > 1 && integer[0] == '0') integer.remove_prefix(1);
    if (integer.size() > max_decimal.size() || (integer.size() == max_decimal.size() && integer > max_decimal))
        return util::fail("decimal parsing failed");
    return {};
}

util::Result<std::string> read_quantity_field(const doc::Cursor& c, std::string_view key) {
    const auto& node = c.yaml_node();
    if (!node.is_scalar() || reading::has_local_tag(node)) return util::fail(reading::invalid_type(c, "Quantity"));
    bool overflow = false;
    doc::Value v = reading::resolve_number(node, &overflow);
    if (overflow) return util::fail(c.invalid_type("Quantity"));
    std::string text;
    switch (v.kind()) {
        case doc::Value::Kind::String: text = v.as_string(); break;
        case doc::Value::Kind::Int: text = std::to_string(v.as_int()); break;
        case doc::Value::Kind::UInt: text = std::to_string(v.as_uint()); break;
        case doc::Value::Kind::Float: text = float_text(v.as_float()); break;
        default: return util::fail(c.invalid_type("Quantity"));
    }
    if (text.empty()) return util::fail(c.error("resources." + std::string(key) + " must not be empty"));
    if (auto ok = check_quantity(text); !ok)
        return util::fail(c.error("invalid resources." + std::string(key) + " quantity '" + text +
                                  "': " + ok.error().message()));
    return text;
}

util::Result<Resources> read_resources(const doc::Cursor& c) {
    auto quantity = [](std::string Resources::*member, const char* key) {
        return doc::custom<Resources>(key, doc::Presence::required,
                                      [member, key](Resources& r, const doc::Cursor& v) -> util::Status {
                                          r.*member = QV_TRY(read_quantity_field(v, key));
                                          return {};
                                      });
    };
    static const std::vector<doc::Field<Resources>> fields{
        quantity(&Resources::cpu, "cpu"),
        quantity(&Resources::memory, "memory"),
        quantity(&Resources::storage, "storage"),
    };
    return doc::read_record(c, "Resources", fields);
}

}  // namespace installer_commons::executors::tasks::product
