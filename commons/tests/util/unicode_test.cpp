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
