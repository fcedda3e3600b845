/*
 * Reads a module's cpu, memory and storage needs and refuses text that is not a Kubernetes
 * quantity. read_resources runs read_quantity_field for each key, which turns the YAML scalar into
 * text and passes it to check_quantity; that takes the text apart with parse_quantity and bounds
 * its integer part. The parsed Quantity serves the check alone: the record keeps the text, so
 * "1.50Gi" stays as written.
 */
#include "executors/tasks/product/resources.h"

#include <algorithm>

#include "doc/value.h"
#include "executors/tasks/product/catalogue_reader.h"

namespace installer_commons::executors::tasks::product {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest magnitude the quantity arithmetic holds (96-bit decimal mantissa).
constexpr std::string_view max_decimal = "79228162514264337593543950335";

// A float as the shortest decimal text that reads back to it, with no exponent and no
// trailing ".0": 1.5 -> "1.5", 2.0 -> "2", 1e3 -> "1000".
std::string float_text(double d) {
    std::string t = doc::format_float(d);
    if (t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

}  // namespace

// Integer and fraction digits are gathered in one string and the point is moved into exp10.
// "1.5Gi" gives digits "15", fraction_digits 1, exp10 -1 and exp2 30, that is 15 × 10^-1 × 2^30.
util::Result<Quantity> parse_quantity(std::string_view s) {
    Quantity q;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        q.negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    std::string digits;
    while (i < s.size() && is_digit(s[i])) digits += s[i++];
    // Noted before fraction digits join the same string. With it ".5" and "5." both pass, while
    // "." or a lone sign has no digit on either side and fails.
    const std::size_t integer_digits = digits.size();
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) digits += s[i++], ++q.fraction_digits;
    }
    if (integer_digits == 0 && q.fraction_digits == 0) return util::fail("quantity parsing failed");
    std::string_view suffix = s.substr(i);
    struct Named {
        std::string_view name;
        int exp10;
        unsigned exp2;
        bool below_unit;
    };
    // The whole suffix must equal a name, so the order of entries does not matter: "1E" takes the
    // entry E, while "1E3" matches none and is read as an exponent.
    static constexpr Named named[] = {
        {"", 0, 0, false},   {"Ki", 0, 10, false}, {"Mi", 0, 20, false}, {"Gi", 0, 30, false},
        {"Ti", 0, 40, false}, {"Pi", 0, 50, false}, {"Ei", 0, 60, false}, {"n", -9, 0, true},
        {"u", -6, 0, true},  {"m", -3, 0, true},   {"k", 3, 0, false},   {"M", 6, 0, false},
        {"G", 9, 0, false},  {"T", 12, 0, false},  {"P", 15, 0, false},  {"E", 18, 0, false},
    };
    bool found = false;
    for (const auto& n : named) {
        if (suffix == n.name) {
            q.exp10 = n.exp10;
            q.exp2 = n.exp2;
            q.below_unit = n.below_unit;
            found = true;
            break;
        }
    }
    // The table's empty name has already matched a bare number, so the suffix holds at least one
    // character here and suffix[0] may be read.
    if (!found) {
        // A decimal exponent: e or E, an optional sign, digits.
        if (suffix[0] != 'e' && suffix[0] != 'E') return util::fail("quantity parsing failed");
        suffix.remove_prefix(1);
        bool negative_exp = false;
        if (!suffix.empty() && (suffix[0] == '+' || suffix[0] == '-')) {
            negative_exp = suffix[0] == '-';
            suffix.remove_prefix(1);
        }
        if (suffix.empty()) return util::fail("quantity parsing failed");
        // With the cap applied at every step, e * 10 + 9 stays near 10^13, so even a very long run
        // of digits cannot overflow 64 bits.
        std::int64_t e = 0;
        for (char c : suffix) {
            if (!is_digit(c)) return util::fail("quantity parsing failed");
            // Saturates far beyond any scale that could matter.
            e = std::min<std::int64_t>(e * 10 + (c - '0'), std::int64_t{1} << 40);
        }
        q.exp10 = negative_exp ? -e : e;
    }
    // Zero, however written, becomes an empty string. fraction_digits is not reduced with the
    // stripped zeros: "0.05" leaves the digits "5" with fraction_digits 2.
    auto first = digits.find_first_not_of('0');
    q.digits = first == std::string::npos ? std::string() : digits.substr(first);
    // Makes up for the point dropped from the digits: "1.5k" has exp10 3 - 1 = 2, and 15 × 10^2 is
    // 1500.
    q.exp10 -= static_cast<std::int64_t>(q.fraction_digits);
    return q;
}

util::Status check_quantity(std::string_view text) {
    const Quantity q = QV_TRY(parse_quantity(text));
    // The sizes are unsigned, so the comparison guards the subtraction: "0.05" has one digit left
    // but two fraction digits and would wrap. "12.5" has 3 - 1 = 2 integer digits, "12". The
    // suffix plays no part in this bound.
    const std::size_t integer = q.digits.size() > q.fraction_digits ? q.digits.size() - q.fraction_digits : 0;
    const std::string_view integer_part = std::string_view(q.digits).substr(0, integer);
    // Leading zeros are gone, so a longer text is a larger number, and between texts of equal
    // length character order is numeric order. The limit itself passes.
    if (integer_part.size() > max_decimal.size() || (integer_part.size() == max_decimal.size() && integer_part > max_decimal))
        return util::fail("decimal parsing failed");
    return {};
}

util::Result<std::string> read_quantity_field(const doc::Cursor& c, std::string_view key) {
    const auto& node = c.yaml_node();
    if (!node.is_scalar() || reading::has_local_tag(node)) return util::fail(reading::invalid_type(c, "Quantity"));
    bool overflow = false;
    doc::Value v = reading::resolve_number(node, &overflow);
    if (overflow) return util::fail(c.invalid_type("Quantity"));
    // Brings the resolved kinds to one notation before the check: the text "500m" is taken as it
    // is, the integer 2 becomes "2" and the float 2.0 also becomes "2".
    std::string text;
    switch (v.kind()) {
        case doc::Value::Kind::String: text = v.as_string(); break;
        case doc::Value::Kind::Int: text = std::to_string(v.as_int()); break;
        case doc::Value::Kind::UInt: text = std::to_string(v.as_uint()); break;
        case doc::Value::Kind::Float: text = float_text(v.as_float()); break;
        default: return util::fail(c.invalid_type("Quantity"));
    }
    // parse_quantity would refuse an empty text as well; testing it first gives a message that
    // says what is wrong.
    if (text.empty()) return util::fail(c.error("resources." + std::string(key) + " must not be empty"));
    if (auto ok = check_quantity(text); !ok)
        return util::fail(c.error("invalid resources." + std::string(key) + " quantity '" + text +
                                  "': " + ok.error().message()));
    return text;
}

util::Result<Resources> read_resources(const doc::Cursor& c) {
    // Builds the table entry for one member. The member pointer and the key are captured by value
    // because the static table keeps the function long after this lambda's call has returned.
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
