/*
 * Feeds system_locales an environment lookup backed by a map and compares the returned language
 * tags, so the outcome depends on the table and not on the variables of the machine that runs the
 * test.
 */
#include "commands/locales.h"

#include <map>

#include <gtest/gtest.h>

namespace installer_ui::commands {
namespace {

struct LocaleCase {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
};

TEST(SystemLocales, TagsFromTheEnvironmentInOrder) {
    const LocaleCase cases[] = {
        {{{"LANG", "en_US.UTF-8"}}, {"en-US"}},
        {{{"LANGUAGE", "de_DE:fr"}, {"LANG", "de_DE.UTF-8"}}, {"de-DE", "fr"}},
        {{{"LANGUAGE", "pt_BR:"}}, {"pt-BR", ""}},
        {{{"LC_ALL", "sr_RS@latin"}}, {"sr-RS"}},
        {{{"LANG", "C.UTF-8"}}, {"C"}},
        {{{"LANG", "POSIX"}}, {"POSIX"}},
        {{{"LANGUAGE", ""}, {"LANG", "fr_FR"}}, {"fr-FR"}},
        {{{"LC_MESSAGES", "de_AT\xff"}, {"LANG", "it_IT"}}, {"it-IT"}},
        {{{"LANGUAGE", "en_GB:en"}, {"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "nl_NL"}, {"LANG", "en"}},
         {"en-GB", "en", "nl-NL"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // A name missing from the map answers nullopt, while a name mapped to "" answers an empty
        // string, so the table can tell an unset variable from an empty one.
        auto tags = system_locales([&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(tags, c.expected) << "first variable: " << (c.env.empty() ? "none" : c.env.begin()->second);
    }
}

}  // namespace
}  // namespace installer_ui::commands
