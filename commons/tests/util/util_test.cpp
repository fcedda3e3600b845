#include <gtest/gtest.h>

#include "util/error.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/uuid.h"

#include <sstream>

using namespace installer_commons;
using util::Error;
using util::SecretString;
using util::Uuid;

TEST(Error, ChainReadsOutermostFirst) {
    Error e = Error("innermost").context("middle").context("outer");
    EXPECT_EQ(e.message(), "outer");
    EXPECT_EQ(e.chain(), "outer: middle: innermost");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "middle");
}

util::Result<int> half(int v) {
    if (v % 2) return util::fail("odd: " + std::to_string(v));
    return v / 2;
}
util::Result<int> quarter(int v) {
    int h = QV_TRY(half(v));
    return QV_TRY(half(h));
}

TEST(Error, TryPropagatesTheFirstFailure) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message(), "odd: 3");
}

TEST(SecretString, NeverPrintsItsText) {
    SecretString s("hunter2");
    std::ostringstream out;
    out << s;
    EXPECT_EQ(out.str(), "[REDACTED]");
    EXPECT_EQ(fmt::format("{}", s), "[REDACTED]");
    EXPECT_EQ(s.expose(), "hunter2");
    SecretString copy = s;
    SecretString moved = std::move(s);
    EXPECT_EQ(copy, moved);
    EXPECT_TRUE(s.empty());
    copy = SecretString("other");
    EXPECT_EQ(copy.expose(), "other");
}

TEST(Uuid, ReadsEveryFormAndWritesLowerHyphenated) {
    const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8"}) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u.has_value()) << text << ": " << u.error().message();
        EXPECT_EQ(u->to_string(), expected) << text;
    }
}

TEST(Uuid, RefusesMalformedText) {
    for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                             "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(Uuid, NewV4SetsVersionAndVariant) {
    auto a = Uuid::new_v4(), b = Uuid::new_v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.to_string()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

TEST(Log, FilterPicksTheMostSpecificTarget) {
    log::set_filter("warn,installer_commons::config=trace,installer_commons::config::inner=error");
    EXPECT_FALSE(log::enabled("installer_ui", log::Level::info));
    EXPECT_TRUE(log::enabled("installer_ui", log::Level::warn));
    EXPECT_TRUE(log::enabled("installer_commons::config", log::Level::trace));
    EXPECT_TRUE(log::enabled("installer_commons::config::yaml", log::Level::debug));
    EXPECT_FALSE(log::enabled("installer_commons::configx", log::Level::info));
    EXPECT_FALSE(log::enabled("installer_commons::config::inner", log::Level::warn));
    log::set_filter("");
    EXPECT_TRUE(log::enabled("anything", log::Level::info));
    EXPECT_FALSE(log::enabled("anything", log::Level::debug));
}
