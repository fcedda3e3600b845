/*
 * Feeds parse_version texts with blanks, leading v's and mistakes, and compares either the
 * normalised version or the whole error chain. Further tests look at the two levels of the error
 * separately and at the ordering of parsed versions.
 */
#include <gtest/gtest.h>

#include "updates/version.h"

using installer_commons::updates::parse_version;

namespace {

struct Case {
    const char* text;
    const char* expected;  // the version, or the chained error text
};

// The quotes make leading and trailing blanks of a failing case visible.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseVersion : public testing::TestWithParam<Case> {};

TEST_P(ParseVersion, TrimsAndDropsLeadingVs) {
    auto v = parse_version(GetParam().text);
    EXPECT_EQ(v ? v->to_string() : v.error().chain(), GetParam().expected);
}

// Blanks, Unicode ones included, are trimmed before lowercase v's are dropped: " v1.4.0\n" gives
// 1.4.0, while in "v 2.0.0" a blank remains after the v and is refused. An uppercase V is not
// dropped.
INSTANTIATE_TEST_SUITE_P(Cases, ParseVersion, testing::Values(
    Case{" v1.4.0\n", "1.4.0"}, Case{"vv2.0.0", "2.0.0"}, Case{"2026.10.1", "2026.10.1"},
    Case{"\t\r\n 1.0.0 \u00a0\u3000", "1.0.0"}, Case{"\u20281.2.3-rc.1+build.5\u2029", "1.2.3-rc.1+build.5"},
    Case{"V2.0.0", "invalid semver version: V2.0.0: unexpected character 'V' while parsing major version number"},
    Case{"2.0", "invalid semver version: 2.0: unexpected end of input after minor version number, expected '.'"},
    Case{"v 2.0.0", "invalid semver version: v 2.0.0: unexpected character ' ' while parsing major version number"},
    Case{"", "invalid semver version: : empty string, expected a semver version"},
    Case{"1.2.3v", "invalid semver version: 1.2.3v: unexpected character 'v' after patch version number"},
    Case{" 1.0 \n", "invalid semver version:  1.0 \n: unexpected end of input after minor version number, expected '.'"}));

// The outer message quotes the untrimmed input; the parser's complaint is kept as its cause, and
// chain() joins the two with a colon.
TEST(ParseVersionError, MessageQuotesTheTextAsPassedAndKeepsTheCause) {
    auto v = parse_version("");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "invalid semver version: ");
    ASSERT_NE(v.error().cause(), nullptr);
    EXPECT_EQ(v.error().cause()->message(), "empty string, expected a semver version");

    auto w = parse_version(" 2.0\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "invalid semver version:  2.0\n");
}

TEST(ParseVersionOrder, PreReleaseIsLowerThanTheRelease) {
    // Numbers decide the second comparison: minor 10 is below 11, although patch 1 is above 0.
    EXPECT_TRUE(parse_version("1.2.3-rc.1+build.5").value() < parse_version("v1.2.3").value());
    EXPECT_TRUE(parse_version("2026.10.1").value() < parse_version("2026.11.0").value());
}

}  // namespace
