#include "util/unicode.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/unicode_tables.h"

namespace installer_commons::util {
namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// Decodes one UTF-8 sequence at the start of text; none when it is not a valid, shortest,
// non-surrogate encoding.
std::optional<Decoded> decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t length;
    char32_t code;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return Decoded{code, length};
}

bool escaped_in_debug(char32_t c) {
    const auto* begin = detail::debug_escaped_ranges;
    const auto* end = begin + detail::debug_escaped_range_count;
    auto it = std::upper_bound(begin, end, c, [](char32_t v, const detail::CodeRange& r) { return v < r.first; });
    if (it == begin) return false;
    --it;
    return c >= it->first && c <= it->last;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        if (!d) return false;
        text.remove_prefix(d->length);
    }
    return true;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // From the front, one character at a time.
    while (!text.empty()) {
        auto d = decode(text);
        if (!d || !is_unicode_whitespace(d->code)) break;
        text.remove_prefix(d->length);
    }
    // From the back: find the start of the last character (at most four bytes back).
    while (!text.empty()) {
        bool trimmed = false;
        for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
            auto d = decode(text.substr(text.size() - length));
            if (d && d->length == length) {
                if (is_unicode_whitespace(d->code)) {
                    text.remove_suffix(length);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) break;
    }
    return text;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto d = decode(text);
        if (!d) {
            out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        char32_t c = d->code;
        switch (c) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            default:
                if (escaped_in_debug(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else out.append(text.substr(0, d->length));
        }
        text.remove_prefix(d->length);
    }
    out += '"';
    return out;
}


namespace lossy {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) { bad = k; return 0; }
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) { bad = k; return 0; }
    }
    return len;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = lossy::valid_sequence(bytes, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace installer_commons::util
