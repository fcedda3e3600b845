/*
 * Parses version text in one pass from left to right and orders the results. SemVer::parse()
 * drives a Reader whose position moves past each accepted part, and the first failure ends the
 * parse with a message naming the part. Pre-release and build parts stay lists of text, so numeric
 * identifiers of any length are kept. Both orderings share compare_identifiers(), one for
 * pre-releases and the other for build metadata as well.
 */
#include "util/semver.h"

#include <algorithm>
#include <charconv>

namespace installer_commons::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps error messages printable: a newline shows as "byte 0x0a", and one byte of a multi-byte
// UTF-8 character shows as hex instead of broken text.
std::string show(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        static const char hex[] = "0123456789abcdef";
        auto u = static_cast<unsigned char>(c);
        return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
    }
    return std::string("character '") + c + "'";
}

// A cursor over the text being parsed. It holds only a view, so the text must outlive it. peek()
// doesn't check the range: at_end() has to be asked first.
class Reader {
public:
    explicit Reader(std::string_view t) : t_(t) {}

    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return t_[i_]; }
    void skip() { ++i_; }

    Result<std::uint64_t> number(const char* what) {
        if (at_end()) return fail(std::string("unexpected end of input while parsing ") + what);
        std::size_t start = i_;
        while (!at_end() && is_digit(peek())) ++i_;
        if (i_ == start) return fail("unexpected " + show(peek()) + " while parsing " + what);
        // A lone "0" passes, "01" does not.
        if (t_[start] == '0' && i_ - start > 1) return fail(std::string("invalid leading zero in ") + what);
        std::uint64_t v = 0;
        auto r = std::from_chars(t_.data() + start, t_.data() + i_, v);
        // The range holds digits only and isn't empty, so the one possible failure is a value
        // above 18446744073709551615.
        if (r.ec != std::errc()) return fail(std::string("value of ") + what + " is too large");
        return v;
    }

    Status dot(const char* after) {
        if (at_end()) return fail(std::string("unexpected end of input after ") + after + ", expected '.'");
        if (peek() != '.') return fail("unexpected " + show(peek()) + " after " + after + ", expected '.'");
        skip();
        return {};
    }

    // Reads identifiers separated by dots and stops in front of the first other character, which
    // the caller judges. With numeric_rules, "01" is refused but "01a" is accepted, since it isn't
    // purely digits.
    Result<std::vector<std::string>> identifiers(const char* what, bool numeric_rules) {
        std::vector<std::string> out;
        for (;;) {
            std::size_t start = i_;
            while (!at_end() && is_ident_char(peek())) ++i_;
            std::string_view id = t_.substr(start, i_ - start);
            if (id.empty()) {
                // Covers a missing identifier at the end ("1.0.0-"), between dots ("1.0.0-a..b")
                // and before the build part ("1.0.0-+b").
                if (at_end() || peek() == '.' || peek() == '+')
                    return fail(std::string("empty identifier segment in ") + what);
                return fail("unexpected " + show(peek()) + " in " + what);
            }
            bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
            if (numeric_rules && numeric && id.size() > 1 && id[0] == '0')
                return fail(std::string("invalid leading zero in ") + what);
            out.emplace_back(id);
            if (at_end() || peek() != '.') return out;
            skip();
        }
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

bool is_numeric(std::string_view id) { return id.find_first_not_of("0123456789") == std::string_view::npos; }

// Numeric identifiers by value, below alphanumeric ones; those in ASCII order. Build
// identifiers may have leading zeros ("+010" is ten).
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = is_numeric(a), nb = is_numeric(b);
    if (na && nb) {
        // For all zeros the search gives npos, which min() cuts to the size: "000" becomes empty
        // and so equals "0".
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        // Without leading zeros, more digits mean a larger value, and equal lengths compare as
        // text. "010" against "9" becomes "10" against "9", so it is greater by length. No
        // conversion means no overflow.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Identifier by identifier; when one list is a prefix of the other, the shorter is lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // Reached when all shared positions are equal: "alpha" is below "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    Reader r(text);
    SemVer v;
    v.major = QV_TRY(r.number("major version number"));
    QV_TRY_VOID(r.dot("major version number"));
    v.minor = QV_TRY(r.number("minor version number"));
    QV_TRY_VOID(r.dot("minor version number"));
    v.patch = QV_TRY(r.number("patch version number"));
    // The "-" is looked for before the "+", so in "1.0.0+a-b" the hyphen belongs to the build
    // identifier and no pre-release is read.
    if (!r.at_end() && r.peek() == '-') {
        r.skip();
        v.pre_release = QV_TRY(r.identifiers("pre-release identifier", true));
    }
    if (!r.at_end() && r.peek() == '+') {
        r.skip();
        v.build = QV_TRY(r.identifiers("build metadata", false));
    }
    if (!r.at_end()) {
        const char* after = !v.build.empty() ? "build metadata"
                            : !v.pre_release.empty() ? "pre-release identifier"
                                                     : "patch version number";
        return fail("unexpected " + show(r.peek()) + " after " + after);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i ? "." : "-") + pre_release[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
    return out;
}

// The ordering is weak because build metadata doesn't count: "1.0.0+a" and "1.0.0+b" are
// equivalent here, yet operator== tells them apart.
std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() && b.pre_release.empty()) return std::weak_ordering::equivalent;
        // Exactly one side has a pre-release at this point, and the side without it is the higher:
        // "1.0.0-rc" is below "1.0.0".
        return a.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    return compare_identifiers(a.pre_release, b.pre_release);
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
    // A weak result doesn't convert to a strong one, so a difference is translated by its sign.
    if (auto c = a <=> b; c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    // May answer equal for versions that operator== holds unequal: "+01" and "+1" have the same
    // value but different text.
    return compare_identifiers(a.build, b.build);
}

}  // namespace installer_commons::util
