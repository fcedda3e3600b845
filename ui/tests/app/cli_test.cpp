/*
 * Checks how an argument list becomes a map of option values, and how that map then sets the
 * start-up flag and the process-wide override cells. Parsing is checked alone, without touching
 * the cells. Applying is checked through the returned flag, the cells and the credentials resolved
 * from them. The cells keep their first value for the life of the process, so the order of the
 * calls within the override test matters. The last test races threads on a cell of its own and
 * leaves the shared ones alone.
 */
#include "app/cli.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/catalogue_fixture.h"

#include "app/setup.h"
#include "config/overrides.h"

namespace installer_ui::app {
namespace {

using Json = nlohmann::json;

TEST(CommandLine, OptionsAndTheirMatches) {
    struct Case {
        std::vector<std::string> args;
        // An empty map differs from nothing: "--help" is accepted with no matches, while
        // "--unknown" gives no map at all.
        std::optional<std::map<std::string, Json>> expected;  // nothing: the line is rejected
    };
    const Case cases[] = {
        {{}, std::map<std::string, Json>{}},
        {{"--bundle", "/tmp/catalogue.yaml"}, std::map<std::string, Json>{{"bundle", "/tmp/catalogue.yaml"}}},
        {{"-b", "c.yaml"}, std::map<std::string, Json>{{"bundle", "c.yaml"}}},
        {{"--bundle=c.yaml"}, std::map<std::string, Json>{{"bundle", "c.yaml"}}},
        {{"--harbor-username", ""}, std::map<std::string, Json>{{"harbor-username", ""}}},
        {{"--harbor-host", "registry.example", "--harbor-password", "s3cret", "--ignore-update"},
         std::map<std::string, Json>{{"harbor-host", "registry.example"}, {"harbor-password", "s3cret"},
                                     {"ignore-update", true}}},
        // Help and version requests print nothing and change nothing.
        {{"--help"}, std::map<std::string, Json>{}},
        {{"-h", "--bundle", "x"}, std::map<std::string, Json>{{"bundle", "x"}}},
        {{"--version"}, std::map<std::string, Json>{}},
        // Rejected as a whole.
        {{"--unknown"}, std::nullopt},
        {{"--bundle", "x", "--unknown"}, std::nullopt},
        {{"--bundle"}, std::nullopt},
        {{"--ignore-update=yes"}, std::nullopt},
        {{"stray"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Standard output is captured around the parse alone, so any help or version text printed
        // by it would show up as a failure.
        testing::internal::CaptureStdout();
        auto matches = parse_command_line(c.args);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        // Stops the test on a mismatch, so that the expected map below is read only when both
        // sides hold one.
        ASSERT_EQ(matches.has_value(), c.expected.has_value()) << line;
        if (matches) {
            EXPECT_EQ(matches->args, *c.expected) << line;
        }
    }
}

TEST(CommandLine, StartupFlag) {
    EXPECT_TRUE(apply_command_line(CliMatches{{{"ignore-update", true}}}).ignore_update);
    // The value must be the JSON boolean; the text "true" does not turn the flag on.
    EXPECT_FALSE(apply_command_line(CliMatches{{{"ignore-update", "true"}}}).ignore_update);
    EXPECT_FALSE(apply_command_line(CliMatches{}).ignore_update);
    EXPECT_FALSE(apply_command_line(std::nullopt).ignore_update);
}

// The cells are process-wide and set once: this is the one test that sets them. The catalogue
// cell names a real catalogue, so later set-ups in the same process still build.
TEST(CommandLine, OverridesAreSetOnceFromTextValues) {
    namespace cfg = installer_commons::config;
    // Fails early if something earlier in the process has filled the cell, since the values below
    // could then not take hold.
    ASSERT_FALSE(cfg::HARBOR_USERNAME_OVERRIDE.is_set());
    // An empty text counts as a value and fills its cell, while null leaves the cell unset, so the
    // host can still be given by the second call.
    apply_command_line(CliMatches{{{"harbor-username", ""}, {"harbor-host", nullptr}, {"bundle", qv_test::fixture_catalogue_path()},
                                   {"harbor-password", "pw"}}});
    ASSERT_TRUE(cfg::HARBOR_USERNAME_OVERRIDE.is_set());
    EXPECT_EQ(*cfg::HARBOR_USERNAME_OVERRIDE.get(), "");
    EXPECT_FALSE(cfg::HARBOR_HOST_OVERRIDE.is_set());
    EXPECT_EQ(*cfg::BUNDLE_PATH_OVERRIDE.get(), qv_test::fixture_catalogue_path());
    EXPECT_EQ(cfg::HARBOR_PASSWORD_OVERRIDE.get()->expose(), "pw");
    // A second value never replaces the first.
    apply_command_line(CliMatches{{{"bundle", "/second.yaml"}, {"harbor-host", "h"}}});
    // The bundle keeps the first call's path, but the host becomes "h" because its cell was still
    // empty.
    EXPECT_EQ(*cfg::BUNDLE_PATH_OVERRIDE.get(), qv_test::fixture_catalogue_path());
    EXPECT_EQ(*cfg::HARBOR_HOST_OVERRIDE.get(), "h");

    // The empty user name of the option beats the environment in the resolution.
    setenv("INSTALLER_HARBOR_USERNAME", "from-env", 1);
    auto resolved = cfg::resolve_registry_credentials(std::nullopt, cfg::registry_overrides());
    // Removed before the assertions, so that a failing one cannot leave the variable behind for
    // later tests.
    unsetenv("INSTALLER_HARBOR_USERNAME");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->host, "h");
    EXPECT_EQ(resolved->username, "");
    EXPECT_EQ(resolved->password.expose(), "pw");
}

TEST(OverrideCell, FirstWriterWinsAcrossThreads) {
    installer_commons::config::OverrideCell<std::string> cell;
    std::vector<std::thread> threads;
    std::atomic<int> winners{0};
    // The index is captured by value because the loop goes on changing it while the threads run;
    // each thread offers its own text, "v0" to "v7".
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { winners += cell.set("v" + std::to_string(i)) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    ASSERT_TRUE(cell.is_set());
    // Which thread wins is left open, so only the prefix common to all eight texts is compared.
    EXPECT_EQ(cell.get()->substr(0, 1), "v");
}

}  // namespace
}  // namespace installer_ui::app
