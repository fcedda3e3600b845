/*
 * Pins down which plugin calls the page may make. The first test fixes the size and make-up of the
 * permitted command table, the second asks check_plugin_permission about combinations of window,
 * command and content origin, and the third asks check_open_url_scope about single addresses.
 * Refusals are compared by their full text, so a change of wording shows up here too.
 */
#include "plugins/permissions.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace installer_ui::plugins {
namespace {

TEST(Permissions, TheTableHoldsTheDefaultSetsOfEachPlugin) {
    auto table = permitted_plugin_commands();
    EXPECT_EQ(table.size(), 98u);
    // A set drops duplicates, so an entry listed twice would pass the count above but fail here.
    EXPECT_EQ(std::set<std::string_view>(table.begin(), table.end()).size(), 98u);
    std::map<std::string, int> per_plugin;
    for (auto name : table) {
        ASSERT_TRUE(name.starts_with("plugin:")) << name;
        // Takes the text between "plugin:" (seven characters) and the bar. In "plugin:dialog|open"
        // the bar is at 13, so 13 - 7 = 6 characters give "dialog".
        per_plugin[std::string(name.substr(7, name.find('|') - 7))]++;
    }
    // These counts add up to the 98 above, so adding or removing a command means changing both.
    const std::map<std::string, int> expected = {{"app", 8},    {"cli", 1},     {"dialog", 3},    {"event", 4},
                                                 {"image", 5},  {"menu", 22},   {"opener", 2},    {"path", 8},
                                                 {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
    EXPECT_EQ(per_plugin, expected);
}

TEST(Permissions, PluginCallsAreCheckedByWindowCommandAndOrigin) {
    struct Case {
        std::string_view window;
        std::string_view command;
        ContentOrigin origin;
        bool allowed;
    };
    // Some refused rows change just one part of an accepted call: the window "other", the remote
    // origin, or the capital in "Opener", which shows that names are matched by case.
    const Case cases[] = {
        {"main", "plugin:opener|open_url", ContentOrigin::local, true},
        {"main", "plugin:dialog|open", ContentOrigin::local, true},
        {"main", "plugin:event|listen", ContentOrigin::local, true},
        {"main", "plugin:event|unlisten", ContentOrigin::local, true},
        {"main", "plugin:cli|cli_matches", ContentOrigin::local, true},
        {"main", "plugin:window|close", ContentOrigin::local, false},
        {"main", "plugin:opener|open_path", ContentOrigin::local, false},
        {"main", "plugin:dialog|confirm", ContentOrigin::local, false},
        {"main", "plugin:Opener|open_url", ContentOrigin::local, false},
        {"main", "plugin:opener|open_url", ContentOrigin::remote, false},
        {"other", "plugin:opener|open_url", ContentOrigin::local, false},
    };
    for (const auto& c : cases) {
        auto result = check_plugin_permission(c.window, c.command, c.origin);
        EXPECT_EQ(result.has_value(), c.allowed) << c.window << " " << c.command;
        if (!c.allowed) {
            EXPECT_EQ(result.error().message(), "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

TEST(Permissions, TheOpenerScopeAdmitsFourSchemes) {
    // "httpx" shows that a scheme has to match whole and not merely begin with "http". An empty
    // address is refused too, with a message that ends right after "url ".
    const std::pair<std::string_view, bool> cases[] = {
        {"https://quorvane.example/terms", true}, {"http://localhost:8080/", true}, {"mailto:ops@example.com", true},
        {"tel:+4930123456", true},                {"file:///etc/passwd", false},    {"javascript:alert(1)", false},
        {"ftp://example.com", false},            {"httpx://example.com", false},   {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        auto result = check_open_url_scope(url);
        EXPECT_EQ(result.has_value(), allowed) << url;
        if (!allowed) {
            EXPECT_EQ(result.error().message(), "Not allowed to open url " + std::string(url));
        }
    }
}

}  // namespace
}  // namespace installer_ui::plugins
