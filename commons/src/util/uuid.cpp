/*
 * Converts UUIDs between text and 16 bytes and makes random ones. The parser strips any wrapper
 * first, so one loop reads all the accepted forms, and to_string writes a form that parse reads
 * back to the same bytes.
 */
#include "util/uuid.h"

#include "util/random.h"
#include "util/unicode.h"


#include <cstdlib>

namespace installer_commons::util {
namespace {


}  // namespace

// Error texts follow the usual wording of UUID parsers: the reason and what was expected.
Result<Uuid> Uuid::parse(std::string_view text) {
    std::string_view body = text;
    bool hyphenated;
    // The lengths are 36 characters plus the 9 of the prefix, or plus two braces. The prefix must
    // be in lower case.
    if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
        body = body.substr(9);
        hyphenated = true;
    } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
        hyphenated = true;
    } else if (body.size() == 36) {
        hyphenated = true;
    } else if (body.size() == 32) {
        hyphenated = false;
    } else {
        return fail("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return fail("invalid group separator: expected `-`, found `" + std::string(1, c) + "` at " + std::to_string(i + 1));
            continue;
        }
        int v = hex_digit_value(c);
        if (v < 0) {
            return fail("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
                        std::string(1, c) + "` at " + std::to_string(i + 1));
        }
        // The first digit of a pair sets the high half and the second fills the low half: "4f"
        // gives 0x40, then 0x4f. Both body forms hold exactly 32 digits, so out / 2 stays below
        // 16.
        if (out % 2 == 0) bytes[out / 2] = static_cast<std::uint8_t>(v << 4);
        else bytes[out / 2] |= static_cast<std::uint8_t>(v);
        ++out;
    }
    return Uuid(bytes);
}

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> bytes{};
    // There is no error to return, so the process ends rather than hand out a predictable UUID.
    if (!fill_random(bytes)) std::abort();
    // The version, 4, replaces the high half of byte 6 (0xab becomes 0x4b), and the variant sets
    // the top two bits of byte 8 to 10 (0xff becomes 0xbf).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes fall at text positions 8, 13, 18 and 23, where parse expects
        // them.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[bytes_[i] >> 4];
        s += digits[bytes_[i] & 0xf];
    }
    return s;
}

}  // namespace installer_commons::util
