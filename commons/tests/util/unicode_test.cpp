#include <gtest/gtest.h>

#include "util/unicode.h"

using namespace installer_commons;

TEST(Unicode, Utf8Validity) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true}, {"plain", true}, {"\u00e9\u20ac\U0001F680", true},
        {"\xff", false}, {"\xc3", false}, {"\xc0\xaf", false} /* overlong */, {"\xed\xa0\x80", false} /* surrogate */,
        {"\xf4\x90\x80\x80", false} /* above U+10FFFF */, {"\xe2\x82", false}, {"a\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"  host  ", "host"},
        {"\t\n\v\f\r host \r\n", "host"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085host\u3000\u00a0", "host"},
        {"\u200bhost\u200b", "\u200bhost\u200b"},  // zero-width space is not white space
        {"\x1c" "host\x1f", "\x1c" "host\x1f"},  // isspace's information separators are not either
        {"a b", "a b"},
        {" \u2003 ", ""},
        {"\xff host \xff", "\xff host \xff"},
        {" \xa0", "\xa0"},  // a lone continuation byte is no character
    };
    for (const auto& c : cases) EXPECT_EQ(util::trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

// One decoder serves validity, trimming, the debug form and the lossy reading: the code point
// and length of each character, and the maximal invalid subpart that one U+FFFD replaces.
TEST(Unicode, DecodesOneCharacterAtATime) {
    const struct {
        std::string text;
        char32_t code;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"", 0, 0, false},
        {"a", U'a', 1, true},
        {"\u00e9x", 0xE9, 2, true},
        {"\u20ac", 0x20AC, 3, true},
        {"\U0001F680", 0x1F680, 4, true},
        {"\U0010FFFF", 0x10FFFF, 4, true},
        {"\x80", 0, 1, false},              // a continuation byte alone
        {"\xc0\xaf", 0, 1, false},          // overlong lead byte
        {"\xe0\x80\x80", 0, 1, false},      // overlong three-byte form
        {"\xed\xa0\x80", 0, 1, false},      // surrogate
        {"\xf4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
        {"\xf5\x80", 0, 1, false},
        {"\xe2\x82", 0, 2, false},          // cut short at the end
        {"\xe2\x82x", 0, 2, false},         // cut short by an ASCII byte
        {"\xf0\x9f\x9a", 0, 3, false},
    };
    for (const auto& c : cases) {
        const auto d = util::decode_utf8(c.text);
        EXPECT_EQ(d.valid, c.valid) << util::debug_quoted(c.text);
        EXPECT_EQ(d.length, c.length) << util::debug_quoted(c.text);
        if (c.valid) {
            EXPECT_EQ(d.code, c.code) << util::debug_quoted(c.text);
        }
    }
}

TEST(Unicode, LossyReadingCountingAndEncoding) {
    const struct {
        std::string bytes, lossy;
    } lossy[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xe2\x82z", "\xef\xbf\xbdz"},          // one replacement for the cut-short sequence
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // two bytes that start nothing
        {"\xf0\x9f\x9a", "\xef\xbf\xbd"},
    };
    for (const auto& c : lossy) EXPECT_EQ(util::to_utf8_lossy(c.bytes), c.lossy) << util::debug_quoted(c.bytes);

    EXPECT_EQ(util::count_code_points(""), 0u);
    EXPECT_EQ(util::count_code_points("a\u00e9\u20ac\U0001F680"), 4u);

    for (char32_t code : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                          char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string out = "x";
        util::append_utf8(out, code);
        const auto d = util::decode_utf8(std::string_view(out).substr(1));
        EXPECT_TRUE(d.valid) << static_cast<std::uint32_t>(code);
        EXPECT_EQ(d.code, code);
        EXPECT_EQ(d.length, out.size() - 1);
    }
}
