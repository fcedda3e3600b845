/*
 * Checks the strict version parser and the ordering of parsed versions. A parameterised test feeds
 * each text to the parser and compares one string: the version printed back, or the error message.
 * A second test walks a list in rising precedence and then shows where ordering and equality part
 * ways.
 */
#include <gtest/gtest.h>

#include "util/semver.h"

using installer_commons::util::SemVer;

namespace {

struct ParseCase {
    const char* text;
    const char* expected;  // the text form of the version, or the error message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase; a failing case is then shown by its quoted text.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SemVerParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SemVerParse, AcceptsOnlyStrictVersions) {
    auto v = SemVer::parse(GetParam().text);
    EXPECT_EQ(v ? v->to_string() : v.error().message(), GetParam().expected);
}

// The largest 64-bit unsigned value, 18446744073709551615, parses, and one more is too large.
// Leading zeros are refused in numbers and in numeric pre-release identifiers such as 01, but kept
// in build metadata such as 001.
INSTANTIATE_TEST_SUITE_P(Cases, SemVerParse, testing::Values(
    ParseCase{"1.4.0", "1.4.0"}, ParseCase{"0.0.0", "0.0.0"}, ParseCase{"2026.10.1", "2026.10.1"},
    ParseCase{"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"}, ParseCase{"1.0.0-0.3.7", "1.0.0-0.3.7"},
    ParseCase{"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"}, ParseCase{"1.0.0+001", "1.0.0+001"},
    ParseCase{"18446744073709551615.0.0", "18446744073709551615.0.0"},
    ParseCase{"", "empty string, expected a semver version"},
    ParseCase{"2.0", "unexpected end of input after minor version number, expected '.'"},
    ParseCase{"1", "unexpected end of input after major version number, expected '.'"},
    ParseCase{"1.2.3.4", "unexpected character '.' after patch version number"},
    ParseCase{"01.2.3", "invalid leading zero in major version number"},
    ParseCase{"1.02.3", "invalid leading zero in minor version number"},
    ParseCase{"1.2.", "unexpected end of input while parsing patch version number"},
    ParseCase{"v1.2.3", "unexpected character 'v' while parsing major version number"},
    ParseCase{" 1.2.3", "unexpected character ' ' while parsing major version number"},
    ParseCase{"1.2.3 ", "unexpected character ' ' after patch version number"},
    ParseCase{"1.2.3-", "empty identifier segment in pre-release identifier"},
    ParseCase{"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
    ParseCase{"1.2.3-01", "invalid leading zero in pre-release identifier"},
    ParseCase{"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
    ParseCase{"1.2.3+", "empty identifier segment in build metadata"},
    ParseCase{"1.2.3+a+b", "unexpected character '+' after build metadata"},
    ParseCase{"1.2.3\n", "unexpected byte 0x0a after patch version number"},
    ParseCase{"18446744073709551616.0.0", "value of major version number is too large"}));

TEST(SemVerPrecedence, FollowsTheSemanticVersioningRules) {
    // Order matters, as only neighbours are compared. Numeric identifiers compare as numbers, so
    // beta.2 comes before beta.11, and they rank below alphanumeric ones, so alpha.1 comes before
    // alpha.beta.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                               "1.1.0", "1.10.0", "2.0.0", "2026.10.1", "2026.11.0"};
    // Stopping one short keeps i + 1 inside the array: 14 versions make 13 pairs.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto lo = SemVer::parse(ascending[i]).value();
        auto hi = SemVer::parse(ascending[i + 1]).value();
        EXPECT_TRUE(lo < hi) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(hi > lo) << ascending[i + 1] << " > " << ascending[i];
    }
    auto a = SemVer::parse("1.2.3+a").value();
    auto b = SemVer::parse("1.2.3+b").value();
    // Equality is therefore stricter than a zero from the three-way comparison, and the two can't
    // stand in for each other.
    EXPECT_TRUE((a <=> b) == 0);  // build metadata does not count for precedence
    EXPECT_FALSE(a == b);         // but the versions are not the same
    // A pre-release ranks below its release, with or without build metadata.
    EXPECT_TRUE(SemVer::parse("1.2.3-rc.1+build.5").value() < SemVer::parse("1.2.3").value());
}

}  // namespace
