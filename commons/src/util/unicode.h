#pragma once
// Unicode helpers for texts held as UTF-8: validity, white-space trimming by the Unicode
// White_Space property (not the C locale's isspace), and the quoted debug form of a text.
#include <cstddef>
#include <string>
#include <string_view>

namespace installer_commons::util {

// One character decoded from the start of a text. A well-formed sequence gives its code point
// and length; anything else gives valid = false and the length of the maximal invalid subpart
// (at least one byte), which a lossy reading replaces by one U+FFFD. An empty text gives length 0.
struct Utf8Char {
    char32_t code;
    std::size_t length;
    bool valid;
};
Utf8Char decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The number of characters of a valid UTF-8 text (the bytes that do not continue a sequence).
std::size_t count_code_points(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Bytes as UTF-8 text: invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_utf8_lossy(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without the white-space characters at both ends. Bytes that are not valid UTF-8
// are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text in double quotes for diagnostic output, on one line: `"` and `\` escaped by a
// backslash; tab, carriage return, line feed and NUL as \t, \r, \n and \0; any other control
// character, any character that is not printable and any character that combines with the
// one before it as \u{hex}; bytes that are not valid UTF-8 as \xHH. Everything else, single
// quotes and printable non-ASCII characters included, stands as itself.
std::string debug_quoted(std::string_view text);

}  // namespace installer_commons::util
