/*
 * Turns the text of an absolute URL into one normalised string plus its separate scheme, host,
 * port and path. Url::parse cuts the text in a fixed order: the scheme, then fragment and query
 * off the end, then authority and path, which go to parse_host and parse_path. Whether the scheme
 * is special is settled first, since it decides how backslashes, the host and the query are
 * treated. The pieces are joined into href_ last; credentials, query and fragment are kept nowhere
 * else, and equality compares that string.
 */
#include "util/url.h"

#include "util/text.h"
#include "util/unicode.h"

#include <array>
#include <cstdint>
#include <vector>

namespace installer_commons::util {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The tests run from small sets to larger ones and each set returns once its characters are
// covered, so their order matters: with the '#' test above the fragment return, fragments would
// have '#' escaped. '%' is in no set, so escapes already in the input stay as written instead of
// being escaped twice.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    if (set == EncodeSet::c0) return false;
    if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
    if (set == EncodeSet::fragment) return c == '`';
    if (c == '#') return true;
    if (set == EncodeSet::query) return false;
    if (set == EncodeSet::special_query) return c == '\'';
    if (c == '?' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::path) return false;
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

std::string encode(std::string_view s, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside digits
        // below; unsigned, it gives "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// A scheme without an entry gives no value, which compares unequal to every number, so parse keeps
// a port written in such a URL.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// The check runs on decoded text, so a '%' still present, as when "%2541" has become "%41", is
// refused rather than decoded again.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int base = 10;
    // A bare "0x" leaves no digits and counts as 0. With a leading 0 alone, "010" is 8 and "09" is
    // no number, as 9 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    std::uint64_t n = 0;
    for (char c : s) {
        int d = hex_digit_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Stopping early keeps n from wrapping on long input. The value returned is above 2^32,
        // the largest limit parse_ipv4 sets, so the address is refused there.
        if (n > 0xffffffffull * 256) return 0x1ffffffffull;  // too large either way
    }
    return n;
}

// Tells parse_host whether to read a domain as IPv4, judging by the last part after one trailing
// dot is dropped. Digits alone are enough even if they form no valid number, so "a.09" goes to
// parse_ipv4 and fails there instead of passing as a name.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

// Takes one to four parts and writes dotted decimal. The last part fills all the bytes the others
// leave, so "127.1" and "0x7f000001" both become 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // With n parts the last one covers 5 - n bytes: its limit is 256 for four parts, 65536 for
    // three and 2^32 for one, which needs the 64-bit type.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xff);
        if (i) out += '.';
    }
    return out;
}

// Takes the text between the brackets and returns the address with brackets, in lower-case
// hexadecimal without leading zeros. index counts the pieces stored so far; compress holds the
// index at which "::" stood, or -1, so that a second "::" can be refused.
Result<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    std::size_t i = 0;
    if (s.starts_with(":")) {
        if (!s.starts_with("::")) return fail("invalid IPv6 address");
        i = 2;
        compress = index = 0;
    }
    while (i < s.size()) {
        if (index == 8) return fail("invalid IPv6 address");
        // The colon after a piece is consumed together with that piece, so a colon met here is the
        // second one of a "::".
        if (s[i] == ':') {
            if (compress != -1) return fail("invalid IPv6 address");
            ++i;
            compress = index;
            continue;
        }
        std::size_t start = i;
        std::uint32_t value = 0;
        int length = 0;
        while (i < s.size() && length < 4 && hex_digit_value(s[i]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(s[i]));
            ++i, ++length;
        }
        if (i < s.size() && s[i] == '.') {
            if (length == 0 || index > 6) return fail("invalid IPv6 address");
            auto v4 = parse_ipv4(s.substr(start));
            if (!v4) return fail("invalid IPv6 address");
            auto octets = split(*v4, '.');
            if (split(s.substr(start), '.').size() != 4) return fail("invalid IPv6 address");
            pieces[index++] = static_cast<std::uint16_t>(std::stoi(std::string(octets[0])) * 256 + std::stoi(std::string(octets[1])));
            pieces[index++] = static_cast<std::uint16_t>(std::stoi(std::string(octets[2])) * 256 + std::stoi(std::string(octets[3])));
            i = s.size();
            break;
        }
        if (length == 0) return fail("invalid IPv6 address");
        pieces[index++] = static_cast<std::uint16_t>(value);
        if (i < s.size()) {
            if (s[i] != ':') return fail("invalid IPv6 address");
            ++i;
            // A single colon at the end is refused, while "1::" passes because its last colon is
            // still to be read as the second of "::".
            if (i == s.size()) return fail("invalid IPv6 address");
        }
    }
    if (compress != -1) {
        // The pieces after "::" were stored right behind those before it. They are swapped to the
        // end, last one first, and zeros take their place: for "1::2", index is 2 and compress 1,
        // so one swap moves piece 1 to piece 7.
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[compress + swaps - 1]);
            --index, --swaps;
        }
    } else if (index != 8) {
        return fail("invalid IPv6 address");
    }
    // The longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int a = 0; a < 8;) {
        if (pieces[a] != 0) {
            ++a;
            continue;
        }
        int b = a;
        while (b < 8 && pieces[b] == 0) ++b;
        // The comparison is strict, so the first of equally long runs wins.
        if (b - a > best_len) best = a, best_len = b - a;
        a = b;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int p = 0; p < 8; ++p) {
        if (ignore0 && pieces[p] == 0) continue;
        ignore0 = false;
        if (p == best) {
            // A piece before the run has already written one colon, so one more completes the
            // "::"; at piece 0 nothing has been written yet.
            out += p == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = pieces[p];
        // The body runs at least once so that a zero piece gives "0" and not an empty text.
        do {
            hex.insert(hex.begin(), digits[v & 0xf]);
            v >>= 4;
        } while (v);
        out += hex;
        if (p != 7) out += ':';
    }
    return out + "]";
}

// The host of a scheme that is not special keeps its case and its escapes, may be empty, and is
// not read as IPv4 even if it looks like it.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with("[")) {
        if (!input.ends_with("]")) return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid host");
        return encode(input, EncodeSet::c0);
    }
    // Decoding comes first so that the checks and the lower-casing see the real characters: "%41b"
    // becomes "ab", and "%2F" is refused as a slash.
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        auto u = static_cast<unsigned char>(c);
        if (u > 0x7f) return fail("non-ASCII host is not supported");
        if (forbidden_domain_char(u)) return fail("invalid host");
        c = ascii_lower(c);
    }
    if (domain.empty()) return fail("empty host");
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    // Only the escaped forms have these lengths, ".%2e" 4 and "%2e%2e" 6, so other segments skip
    // the lower-case copy.
    if (s.size() != 4 && s.size() != 6) return false;
    const std::string l = ascii_lower(s);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path ("/a/b/../c"), dot segments resolved, each segment encoded.
std::string parse_path(std::string_view input, bool special) {
    std::string normal(input);
    // Backslashes must become slashes before the split, or dot segments between them would go
    // unresolved.
    if (special)
        for (char& c : normal)
            if (c == '\\') c = '/';
    std::string_view s = normal;
    if (s.starts_with("/")) s.remove_prefix(1);
    std::vector<std::string> segments;
    auto parts = split(s, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        if (double_dot(parts[i])) {
            // At the root there is nothing to remove, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            // A final dot segment leaves an empty segment behind to keep the trailing slash:
            // "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (single_dot(parts[i])) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(parts[i], EncodeSet::path));
        }
    }
    std::string out;
    for (const auto& seg : segments) out += "/" + seg;
    if (out.empty() && (special || !input.empty())) out = "/";
    return out;
}

}  // namespace

Result<Url> Url::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and newlines removed.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url url;
    std::size_t colon = 0;
    if (text.empty() || !is_alpha(text[0])) return fail("relative URL without a base");
    while (colon < text.size() && text[colon] != ':') {
        char c = text[colon];
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("relative URL without a base");
        ++colon;
    }
    if (colon == text.size()) return fail("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) url.scheme_ += ascii_lower(text[i]);
    const bool special = is_special(url.scheme_);
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // Fragment and query come off the end first.
    std::optional<std::string> fragment, query;
    // A '?' after the '#' belongs to the fragment, so the fragment is cut first: "?a#b?c" has
    // query "a" and fragment "b?c". An empty query or fragment is still set, which keeps its bare
    // "?" or "#" in href_.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = encode(rest.substr(q + 1), special ? EncodeSet::special_query : EncodeSet::query);
        rest = rest.substr(0, q);
    }

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::string username, password;
    bool opaque = false;
    if (url.scheme_ == "file") {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_slash(rest[end])) ++end;
            std::string_view host = rest.substr(0, end);
            rest = rest.substr(end);
            if (host.empty()) {
                url.host_ = "";
            } else {
                std::string h = QV_TRY(parse_host(host, true));
                url.host_ = h == "localhost" ? "" : h;
            }
        } else {
            url.host_ = "";
        }
        url.path_ = parse_path(rest, true);
    } else if (special || rest.starts_with("//")) {
        if (special) {
            while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
        } else {
            rest.remove_prefix(2);
        }
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        // The last '@' ends the credentials and earlier ones are escaped as part of them: "a@b@h"
        // has user name "a%40b" and host "h".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto sep = userinfo.find(':');
            username = encode(userinfo.substr(0, sep), EncodeSet::userinfo);
            if (sep != std::string_view::npos) password = encode(userinfo.substr(sep + 1), EncodeSet::userinfo);
            if (authority.empty()) return fail("empty host");
        }
        std::string_view host = authority, port;
        // Colons inside an IPv6 address do not start a port, so the search below begins at the
        // closing bracket: "[::1]:80" splits into "[::1]" and "80".
        std::size_t bracket_end = authority.starts_with("[") ? authority.find(']') : 0;
        if (bracket_end == std::string_view::npos) return fail("invalid IPv6 address");
        if (auto c = authority.find(':', bracket_end); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (host.empty() && special) return fail("empty host");
        if (host.empty() && (!port.empty() || !username.empty() || !password.empty())) return fail("empty host");
        url.host_ = QV_TRY(parse_host(host, special));
        if (!port.empty()) {
            std::uint32_t n = 0;
            for (char c : port) {
                if (!is_digit(c)) return fail("invalid port number");
                n = n * 10 + static_cast<std::uint32_t>(c - '0');
                // Testing after each digit keeps n from overflowing, however long the port is.
                if (n > 65535) return fail("invalid port number");
            }
            if (n != default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(n);
        }
        url.path_ = parse_path(rest, special);
    } else if (rest.starts_with("/")) {
        url.path_ = parse_path(rest, false);
    } else {
        opaque = true;
        url.path_ = encode(rest, EncodeSet::c0);
    }

    std::string href = url.scheme_ + ":";
    if (url.host_) {
        href += "//";
        if (!username.empty() || !password.empty()) {
            href += username;
            if (!password.empty()) href += ":" + password;
            href += "@";
        }
        href += *url.host_;
        if (url.port_) href += ":" + std::to_string(*url.port_);
    } else if (!opaque && url.path_.starts_with("//")) {
        href += "/.";
    }
    href += url.path_;
    if (query) href += "?" + *query;
    if (fragment) href += "#" + *fragment;
    url.href_ = std::move(href);
    return url;
}

// Works in one pass, so decoded bytes are not decoded again, and a cut-off "%4" at the end stays
// as text. The result can hold any byte, NUL and invalid UTF-8 included, so callers must check it
// after decoding.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace installer_commons::util
