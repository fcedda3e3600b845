/*
 * Folds case, compares, trims, splits and replaces text byte by byte, without regard to its
 * encoding. The trimming and splitting functions return views into the caller's text, which must
 * outlive them, while case folding and replace_all() build new strings. The prefix and suffix
 * tests rest on iequals_ascii(), and split_whitespace() on trim_left().
 */
#include "util/text.h"

namespace installer_commons::util {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {
char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper_char(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap around for a
    // suffix longer than the text.
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim_left(std::string_view text, std::string_view chars) {
    const auto b = text.find_first_not_of(chars);
    return b == std::string_view::npos ? std::string_view() : text.substr(b);
}

std::string_view trim_right(std::string_view text, std::string_view chars) {
    const auto e = text.find_last_not_of(chars);
    // e is the index of the last character kept, hence the + 1: "ab  " gives e = 1 and a length of
    // 2. Without such a character nothing is left.
    return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) { return trim_right(trim_left(text, chars), chars); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(separator, start);
        parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return parts;
        // A separator at the very end leaves start equal to the text's size, where substr() still
        // works and yields a last empty part: "a." gives "a" and "".
        start = pos + 1;
    }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    for (;;) {
        text = trim_left(text);
        if (text.empty()) return words;
        const auto end = text.find_first_of(ascii_whitespace);
        words.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return words;
        text.remove_prefix(end);
    }
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
    // find() matches an empty pattern where it starts, so the loop below would never move on.
    if (pattern.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    // The search resumes behind the match in the source text, so inserted text is never searched:
    // "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t at; (at = text.find(pattern, from)) != std::string_view::npos; from = at + pattern.size()) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace installer_commons::util
