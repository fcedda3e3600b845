/*
 * Parses the text in one forward pass over a single index that the main loop and its small helpers
 * share. Each round reads a name, an equals sign, a value and the end of the line, then stores the
 * pair. The first problem ends the parse with a message and the offset reached, so a caller gets
 * the full map or an error, not a partial map. Numbers are stored as their digits, so 5 and "5"
 * look the same in the result.
 */
#pragma once
// A strict reader of Terraform variable files as the installer writes them: one
// `name = "string"` or `name = number` a line, the string syntax as Terraform reads it
// (escapes \\ \" \n \r \t \uNNNN; "$${" and "%%{" stand for "${" and "%{"). Anything Terraform
// would read differently is refused: a template sequence, a raw line break or a quote ending
// the string early, a repeated name.
#include <cctype>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace qv_test {

// Encodes one code point in one to three bytes, which is enough because four hex digits reach at
// most 0xFFFF. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline std::expected<std::map<std::string, std::string>, std::string> read_tfvars(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // Captures the index by reference, so the message gives the position at the time of the
    // failure.
    const auto fail = [&](const std::string& why) {
        return std::unexpected(why + " at offset " + std::to_string(i));
    };
    // Stops at a newline, so a name, its '=' and its value have to share a line.
    const auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        // The one successful exit. Empty or blank text gives an empty map.
        if (i == text.size()) return out;
        const std::size_t name_start = i;
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
            ++i;
        if (i == name_start) return fail("expected a name");
        std::string name(text.substr(name_start, i - name_start));
        skip_blanks();
        if (i == text.size() || text[i] != '=') return fail("expected '='");
        ++i;
        skip_blanks();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (true) {
                if (i == text.size()) return fail("unterminated string");
                const char c = text[i];
                if (c == '"') {
                    ++i;
                    break;
                }
                if (c == '\n' || c == '\r') return fail("line break inside a string");
                if ((c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{') return fail("template sequence");
                // For "$${" the test above does not match, as the second character is another '$'.
                // Three characters are consumed and "${" is stored; a '$' or '%' that starts
                // neither form is kept as it is.
                if ((c == '$' || c == '%') && i + 2 < text.size() && text[i + 1] == c && text[i + 2] == '{') {
                    value += c;
                    value += '{';
                    i += 3;
                    continue;
                }
                if (c != '\\') {
                    value += c;
                    ++i;
                    continue;
                }
                if (i + 1 == text.size()) return fail("dangling escape");
                const char e = text[i + 1];
                i += 2;
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 'r': value += '\r'; break;
                    case 't': value += '\t'; break;
                    case '"': value += '"'; break;
                    case '\\': value += '\\'; break;
                    case 'u': {
                        // Exactly four digits are needed; the check comes before substr, which
                        // would quietly return fewer.
                        if (i + 4 > text.size()) return fail("short \\u escape");
                        const std::string hex(text.substr(i, 4));
                        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return fail("bad \\u escape");
                        append_utf8(value, static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
                        i += 4;
                        break;
                    }
                    default: return fail("unknown escape");
                }
            }
        } else {
            // Only plain decimal digits count: -5 is refused here, and 1.5 fails at the
            // end-of-line check because of the dot.
            const std::size_t start = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
            if (i == start) return fail("expected a string or a number");
            value = std::string(text.substr(start, i - start));
        }
        skip_blanks();
        // A trailing comment or a carriage return before the newline is refused too.
        if (i < text.size() && text[i] != '\n') return fail("expected the end of the line");
        // emplace leaves an existing entry alone and reports false, which is how a second use of a
        // name is noticed.
        if (!out.emplace(std::move(name), std::move(value)).second) return fail("repeated name");
    }
}

}  // namespace qv_test
