/*
 * Trims a version text, drops its leading "v" letters and leaves the rest to the semantic version
 * parser. Trimming decodes UTF-8 at both ends, since white space there may take several bytes;
 * bytes that do not decode end the trimming and stay in the text.
 */
#include "updates/version.h"

#include <cstdint>
#include <string>

namespace installer_commons::updates {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at i; 0 length when the bytes there are not UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // Keeps the lead byte's payload bits; each continuation byte then adds six. E2 80 83 gives
    // 0x2, 0x80, then 0x2003, an em space.
    cp = len == 1 ? c : (len == 2 ? c & 0x1F : (len == 3 ? c & 0x0F : c & 0x07));
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return len;
}

std::string_view trim_white_space(std::string_view s) {
    // Front: decode forwards.
    for (;;) {
        std::uint32_t cp;
        std::size_t len = s.empty() ? 0 : decode_at(s, 0, cp);
        if (len == 0 || !is_white_space(cp)) break;
        s.remove_prefix(len);
    }
    // Back: find the start of the last code point.
    while (!s.empty()) {
        // Steps back over at most three continuation bytes, as a code point has no more than four
        // bytes.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp;
        std::size_t len = decode_at(s, start, cp);
        // The decoded length must reach exactly to the end, or stray trailing bytes would be cut
        // off with the space.
        if (len == 0 || start + len != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace

util::Result<util::SemVer> parse_version(std::string_view text) {
    std::string_view rest = trim_white_space(text);
    while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    auto version = util::SemVer::parse(rest);
    if (!version) return util::fail(util::Error("invalid semver version: " + std::string(text), version.error()));
    return version;
}

}  // namespace installer_commons::updates
