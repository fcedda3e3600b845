#pragma once
// Small text helpers over bytes. Case folding is ASCII only (A-Z and a-z), whatever the
// process's locale; white space here is the ASCII set of isspace in the C locale. For the
// Unicode White_Space property see util/unicode.h.
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::util {

inline constexpr std::string_view ascii_whitespace = " \t\n\v\f\r";

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Comparisons that ignore ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);

// The text without the characters of `chars` at its start, its end, or both.
std::string_view trim_left(std::string_view text, std::string_view chars = ascii_whitespace);
std::string_view trim_right(std::string_view text, std::string_view chars = ascii_whitespace);
std::string_view trim(std::string_view text, std::string_view chars = ascii_whitespace);

// Every part between separators, empty ones included: "a..b" gives "a", "", "b"; "" gives "".
std::vector<std::string_view> split(std::string_view text, char separator);
// The words between runs of white space; none for a blank text.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Every occurrence of `pattern`, left to right without overlap, replaced; an empty pattern
// changes nothing.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace installer_commons::util
