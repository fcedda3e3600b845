/*
 * Decodes, checks, trims, quotes, repairs and encodes UTF-8. decode_utf8() is the centre: it reads
 * one character from the front, and its callers loop by cutting off the length it reports. That
 * length is at least 1 for any text that is not empty, valid or not, which is what lets those
 * loops end. count_code_points() and append_utf8() work on the bits directly and do not go through
 * it.
 */
#include "util/unicode.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/unicode_tables.h"

namespace installer_commons::util {
namespace {

// upper_bound finds the first range that starts after c, so the range before it is the only one
// that can hold c. This needs the table sorted by first code and free of overlaps.
bool escaped_in_debug(char32_t c) {
    const auto* begin = detail::debug_escaped_ranges;
    const auto* end = begin + detail::debug_escaped_range_count;
    auto it = std::upper_bound(begin, end, c, [](char32_t v, const detail::CodeRange& r) { return v < r.first; });
    if (it == begin) return false;
    --it;
    return c >= it->first && c <= it->last;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
    if (text.empty()) return {0, 0, false};
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    // The well-formed sequences: the lead byte fixes the length and the range of the second
    // byte, which rules out overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length;
    // These bounds apply to the second byte only; later bytes take the full 80 to BF.
    std::uint8_t low = 0x80, high = 0xBF;
    char32_t code;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        // E0 80 to E0 9F would encode codes below U+0800, which fit in two bytes; ED A0 and up
        // would encode surrogates from U+D800.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // A continuation byte (80 to BF) or a byte that can start no sequence (C0, C1, F5 to FF)
        // is skipped alone.
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The bytes read so far are the maximal invalid subpart.
        if (i >= text.size()) return {0, i, false};
        const std::uint8_t b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {0, i, false};
        // Each step adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        code = (code << 6) | (b & 0x3F);
    }
    return {code, length, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        if (!d.valid) return false;
        text.remove_prefix(d.length);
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
        const auto d = decode_utf8(text);
        if (!d.valid || !is_unicode_whitespace(d.code)) break;
        text.remove_prefix(d.length);
    }
    // From the back: find the start of the last character (at most four bytes back).
    while (!text.empty()) {
        bool trimmed = false;
        for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
            const auto d = decode_utf8(text.substr(text.size() - length));
            // The character must fill the whole suffix. For E3 80 80 (U+3000) lengths 1 and 2 fail
            // on a continuation byte and 3 fits. For a space followed by a stray 80, length 2
            // decodes only the space, so nothing is trimmed.
            if (d.valid && d.length == length) {
                if (is_unicode_whitespace(d.code)) {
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
        const auto d = decode_utf8(text);
        if (!d.valid) {
            out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[0]));
            // One byte goes at a time, not d.length, so that each invalid byte gets its own
            // escape: a cut-off E2 82 becomes \xE2\x82.
            text.remove_prefix(1);
            continue;
        }
        char32_t c = d.code;
        switch (c) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            default:
                if (escaped_in_debug(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else out.append(text.substr(0, d.length));
        }
        text.remove_prefix(d.length);
    }
    out += '"';
    return out;
}


std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto d = decode_utf8(bytes);
        // An invalid sequence gives one U+FFFD for all the bytes it spans: a cut-off E2 82 at the
        // end becomes a single replacement character.
        if (d.valid) out.append(bytes.substr(0, d.length));
        else out += "\xEF\xBF\xBD";
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::size_t count_code_points(std::string_view text) {
    // Counts the bytes that are not of the form 10xxxxxx, one per character in valid text: C3 A9
    // counts as 1. In invalid text stray continuation bytes add nothing.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

// The caller passes a Unicode scalar value; a surrogate would come out as three bytes that
// decode_utf8() rejects.
void append_utf8(std::string& out, char32_t c) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // The top four bits go into the lead byte, then six and six: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Gives -1 for anything but a hex digit, so callers must test the result before building a number
// from it.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace installer_commons::util
