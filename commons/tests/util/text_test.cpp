#include "util/text.h"

#include <gtest/gtest.h>

namespace {

using namespace installer_commons;
using Parts = std::vector<std::string_view>;

TEST(Text, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(util::ascii_lower("MiXeD-09_Z\xc3\x89"), "mixed-09_z\xc3\x89");  // É stays as it is
    EXPECT_EQ(util::ascii_upper("auth plain\xc3\xa9"), "AUTH PLAIN\xc3\xa9");
    const struct {
        std::string_view a, b;
        bool equal, a_starts_with_b, a_ends_with_b;
    } cases[] = {
        {"UTC", "utc", true, true, true},
        {"HTTPS://host", "https://", false, true, false},
        {"logo.SVG", ".svg", false, false, true},
        {"ab", "abc", false, false, false},
        {"", "", true, true, true},
        {"\xc3\x89", "\xc3\xa9", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::iequals_ascii(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(util::starts_with_ascii_ci(c.a, c.b), c.a_starts_with_b) << c.a << " " << c.b;
        EXPECT_EQ(util::ends_with_ascii_ci(c.a, c.b), c.a_ends_with_b) << c.a << " " << c.b;
    }
}

TEST(Text, TrimSplitReplace) {
    const struct {
        std::string_view text, chars, left, right, both;
    } trims[] = {
        {" \t a b \r\n", util::ascii_whitespace, "a b \r\n", " \t a b", "a b"},
        {"\t info \r", " \t", "info \r", "\t info \r", "info \r"},
        {"   ", util::ascii_whitespace, "", "", ""},
        {"", util::ascii_whitespace, "", "", ""},
        {"\xc2\xa0x\xc2\xa0", util::ascii_whitespace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
    };
    for (const auto& c : trims) {
        EXPECT_EQ(util::trim_left(c.text, c.chars), c.left);
        EXPECT_EQ(util::trim_right(c.text, c.chars), c.right);
        EXPECT_EQ(util::trim(c.text, c.chars), c.both);
    }

    EXPECT_EQ(util::split("a..b", '.'), (Parts{"a", "", "b"}));
    EXPECT_EQ(util::split("", '.'), (Parts{""}));
    EXPECT_EQ(util::split(".x.", '.'), (Parts{"", "x", ""}));
    EXPECT_EQ(util::split_whitespace("  host\tssh-ed25519  AAAA \n"), (Parts{"host", "ssh-ed25519", "AAAA"}));
    EXPECT_EQ(util::split_whitespace(" \t\r\n"), Parts{});
    EXPECT_EQ(util::replace_all("x", "", "y"), "x");
}

}  // namespace
