/*
 * Checks how the `settings` block is read from YAML and JSON and how it is written back. Helpers
 * turn a text into a Config or into its error message, and cut written output down to the settings
 * part so that expected texts stay short. The first tests cover required keys, defaults and the
 * `global` block. The rest deal with `custom_values`, a free-form tree that in YAML can hold tags,
 * ordered entries and keys that are not text; they show what survives a YAML round trip, what JSON
 * converts and what it refuses to write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "doc/json.h"
#include "support/env_guard.h"

using namespace installer_commons;
using config::Config;
using config::Settings;
using ::testing::HasSubstr;

namespace {

// A document whose settings hold the given lines (indented under `settings:`).
std::string with_settings(const std::string& lines) { return "settings:\n  name: n\n  env: e\n" + lines; }

// A document that reads without error gives a marker text, so a case that should have failed shows
// up as an ordinary mismatch.
std::string yaml_error(const std::string& text) {
    auto c = config::read_config_yaml(text);
    return c ? std::string("<read fine>") : c.error().message();
}

// Text that is not valid JSON gets its own marker, which keeps a typo in a test apart from an
// error of the config reader.
std::string json_error(const std::string& text) {
    auto j = doc::json::parse(text);
    if (!j) return "<bad json: " + j.error().message() + ">";
    auto c = config::read_config_json(*j);
    return c ? std::string("<read fine>") : c.error().message();
}

// The streamed message is evaluated only when the expectation fails, so `error()` is not called on
// a success. After a failure the caller gets an empty Config and the test goes on.
Config read_yaml(const std::string& text) {
    auto c = config::read_config_yaml(text);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
}

Config read_json(const std::string& text) {
    auto j = doc::json::parse(text);
    EXPECT_TRUE(j.has_value());
    auto c = config::read_config_json(*j);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
}

// The cut relies on `install_steps:` being the first key written after the settings. If it were
// not found, `substr` would return the whole document.
std::string settings_yaml(const Config& c) {
    auto text = config::write_config_yaml(c);
    EXPECT_TRUE(text.has_value()) << text.error().chain();
    if (!text) return {};
    // Only the settings block.
    return text->substr(0, text->find("install_steps:"));
}

std::string settings_json(const Config& c) {
    auto text = config::write_config_json(c);
    EXPECT_TRUE(text.has_value()) << text.error().chain();
    if (!text) return {};
    // The ordered type keeps keys as they were written; plain `nlohmann::json` would sort them and
    // hide the real order.
    auto j = nlohmann::ordered_json::parse(*text);
    return j["settings"].dump();
}

// The tests search for `message` inside YAML errors but compare JSON errors from the reader with
// it in full.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

}  // namespace

TEST(Settings, OnlyNameAndEnvReadWithEveryOptionalKeyAbsent) {
    Config c = read_yaml("settings:\n  name: ''\n  env:\n");
    // An empty text and a key with nothing after it both read as "", so the result equals a
    // default Settings.
    EXPECT_EQ(c.settings, Settings{});
    // Absent optional keys are written as null, in a fixed order, and the read below turns those
    // nulls back into absent values.
    EXPECT_EQ(settings_yaml(c),
              "settings:\n  name: ''\n  env: ''\n  custom_values: null\n  harbor: null\n  ssh: null\n"
              "  kube_config: null\n  global: null\n");
    EXPECT_EQ(settings_json(c),
              R"({"name":"","env":"","custom_values":null,"harbor":null,"ssh":null,"kube_config":null,"global":null})");
    EXPECT_EQ(read_yaml(*config::write_config_yaml(c)), c);
}

TEST(Settings, ReadingErrors) {
    // When both required keys are missing, `name` is reported first. The reported position is that
    // of the second `hostname`: `with_settings` supplies three lines, `global:` is the fourth, the
    // first `hostname` the fifth and the repeat the sixth, indented to column 5.
    const ErrorCase yaml_cases[] = {
        {"neither name nor env", "settings:\n  other: 1\n", "settings: missing field `name`"},
        {"name without env", "settings:\n  name: n\n", "settings: missing field `env`"},
        {"settings a text", "settings: x\n", "settings: invalid type: string \"x\", expected struct Settings"},
        {"name a mapping", "settings:\n  name: {a: 1}\n  env: e\n", "settings.name: invalid type: map, expected a string"},
        {"global a list", with_settings("  global: [a]\n"), "settings.global: invalid type: sequence, expected struct GlobalApplicationValues"},
        {"hostname twice", with_settings("  global:\n    hostname: a\n    hostname: b\n"),
         "settings.global: duplicate field `hostname` at line 6 column 5"},
        {"custom_values twice", with_settings("  custom_values: 1\n  custom_values: 2\n"), "settings: duplicate field `custom_values`"},
    };
    for (const auto& c : yaml_cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;

    // Settings may also come as an array by position, and it is the length that is refused: seven
    // places are expected, so one element is too few and eight are too many. A null is not
    // accepted as text here, although YAML reads an empty `env:` as "".
    const ErrorCase json_cases[] = {
        {"env a float", R"({"settings":{"name":"","env":1.0}})", "invalid type: floating point `1.0`, expected a string"},
        {"neither name nor env", R"({"settings":{}})", "missing field `name`"},
        {"hostname null", R"({"settings":{"name":"","env":"","global":{"hostname":null}}})",
         "invalid type: unit value, expected a string"},
        {"array too short", R"({"settings":[""]})", "invalid length 1, expected struct Settings with 7 elements"},
        {"array too long", R"({"settings":["","",null,null,null,null,null,null]})", "invalid length 8, expected fewer elements in array"},
        {"settings a number", R"({"settings":3})", "invalid type: integer `3`, expected struct Settings"},
    };
    for (const auto& c : json_cases) EXPECT_EQ(json_error(c.text), c.message) << c.name;
}

TEST(Settings, ScalarsAreTextsInYaml) {
    // For a text field YAML keeps the scalar as it was spelled, so 1.0 stays "1.0" and is not
    // shortened to 1. In JSON a number in the same place is an error.
    Config c = read_yaml("settings:\n  name: 123\n  env: 1.0\n  global:\n    hostname: true\n");
    EXPECT_EQ(c.settings.name, "123");
    EXPECT_EQ(c.settings.env, "1.0");
    ASSERT_TRUE(c.settings.global.has_value());
    EXPECT_EQ(c.settings.global->hostname, "true");
    // The quotes keep these texts from looking like numbers in the written file.
    EXPECT_THAT(settings_yaml(c), HasSubstr("  name: '123'\n  env: '1.0'\n"));
}

TEST(Settings, GlobalValues) {
    struct Case {
        const char* value;
        // An empty text means that `global` is present with its default hostname, which happens
        // for `{}` and for a block holding only an unknown key.
        std::optional<std::string> hostname;  // none: `global` absent
    } cases[] = {
        {" {}", ""}, {"", std::nullopt}, {" ~", std::nullopt}, {" null", std::nullopt},
        {"\n    hostname: example.org", "example.org"}, {"\n    other: 1", ""},
    };
    for (const auto& c : cases) {
        // The value follows the colon directly, so a row brings its own space or line break and
        // indentation.
        Config config = read_yaml(with_settings(std::string("  global:") + c.value + "\n"));
        if (!c.hostname) {
            EXPECT_FALSE(config.settings.global.has_value()) << c.value;
            continue;
        }
        ASSERT_TRUE(config.settings.global.has_value()) << c.value;
        EXPECT_EQ(config.settings.global->hostname, *c.hostname) << c.value;
    }
    Config json = read_json(R"({"settings":{"name":"","env":"","global":{}}})");
    ASSERT_TRUE(json.settings.global.has_value());
    EXPECT_EQ(json.settings.global->hostname, "");
    EXPECT_THAT(settings_json(json), HasSubstr(R"("global":{"hostname":""})"));
}

TEST(CustomValues, DuplicateEntriesFailTheWholeDocument) {
    // Keys are compared by value and not by spelling: 16 equals 0x10, 1.5 equals 1.50, and 'x'
    // equals x. In the first row the second `a` is on the seventh line, after three lines from
    // `with_settings`, the `custom_values:` line and two entries. The "nested" row shows that
    // mappings deep inside lists are checked too.
    const ErrorCase cases[] = {
        {"text key", "  custom_values:\n    a: 1\n    b: 2\n    a: 3\n",
         "settings.custom_values: duplicate entry with key \"a\" at line 7 column 5"},
        {"quoted and plain text key", "  custom_values: {'x': 1, x: 2}\n", "duplicate entry with key \"x\""},
        {"null key", "  custom_values: {~: 1, null: 2}\n", "duplicate entry with null key"},
        {"boolean key", "  custom_values: {true: 1, True: 2}\n", "duplicate entry with key `true`"},
        {"integer key", "  custom_values: {16: 1, 0x10: 2}\n", "duplicate entry with key 16"},
        {"float key", "  custom_values: {1.5: 1, 1.50: 2}\n", "duplicate entry with key 1.5"},
        {"list key", "  custom_values:\n    ? [a]\n    : 1\n    ? [a]\n    : 2\n", "duplicate entry in YAML map"},
        {"tagged key", "  custom_values: {!t a: 1, !t a: 2}\n", "duplicate entry in YAML map"},
        {"nested", "  custom_values: {outer: [{k: 1, k: 2}]}\n", "duplicate entry with key \"k\""},
    };
    for (const auto& c : cases) {
        std::string message = yaml_error(with_settings(c.text));
        // The first and last occurrence coincide only if the position is given at most once, so an
        // outer level that added its own would be caught.
        EXPECT_THAT(message, HasSubstr(c.message)) << c.name;
        // One position only: the offending entry's.
        EXPECT_EQ(message.find(" at line "), message.rfind(" at line ")) << c.name << ": " << message;
    }
}

TEST(CustomValues, YamlValuesAreHeldWithKindsTagsAndOrder) {
    Config c = read_yaml(with_settings("  custom_values:\n"
                                       "    zeta: 0x10\n"
                                       "    alpha: !point {x: 1}\n"
                                       "    list: &l [1, 2.5, 'q', ~]\n"
                                       "    copy: *l\n"
                                       "    7: seven\n"
                                       "    ? [k]\n"
                                       "    : listed\n"));
    ASSERT_TRUE(c.settings.custom_values.has_value());
    // The mapping is a sequence of pairs in document order, which is why entries can be checked by
    // index; `zeta` stays ahead of `alpha`.
    const auto& m = c.settings.custom_values->as_mapping();
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].first, doc::Value::string("zeta"));
    EXPECT_EQ(m[0].second, doc::Value::integer(16));
    // The tag is held without its `!`, and the writer puts it back.
    EXPECT_EQ(m[1].second, doc::Value::tagged("point", doc::Value::mapping({{doc::Value::string("x"), doc::Value::integer(1)}})));
    // The alias `*l` is resolved while reading, so `copy` holds an equal list and no reference
    // remains.
    EXPECT_EQ(m[3].second, m[2].second);
    EXPECT_EQ(m[4].first, doc::Value::integer(7));
    EXPECT_EQ(m[5].first.kind(), doc::Value::Kind::Sequence);

    // The output gives values and not the original spelling: 0x10 is written as 16, the alias as a
    // second full list, and 'q' without quotes. A list used as a key needs the explicit `?` form.
    EXPECT_EQ(settings_yaml(c).substr(0, settings_yaml(c).find("  harbor:")),
              "settings:\n  name: n\n  env: e\n  custom_values:\n"
              "    zeta: 16\n"
              "    alpha: !point\n      x: 1\n"
              "    list:\n    - 1\n    - 2.5\n    - q\n    - null\n"
              "    copy:\n    - 1\n    - 2.5\n    - q\n    - null\n"
              "    7: seven\n"
              "    ? - k\n    : listed\n");
    // Written and read back: the same tree.
    EXPECT_EQ(read_yaml(*config::write_config_yaml(c)), c);
    // JSON cannot name a list key.
    auto json = config::write_config_json(c);
    // The list key makes the whole JSON write fail; the entry is not dropped or turned into text.
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message(), "key must be a string");
}

TEST(CustomValues, JsonForms) {
    // Keys arrive in ascending order, whatever order they were sent in.
    Config c = read_json(R"({"settings":{"name":"","env":"","custom_values":{"z":1,"m":[true,null,2.5],"a":{"y":"t","b":-3}}}})");
    EXPECT_THAT(settings_yaml(c),
                HasSubstr("  custom_values:\n    a:\n      b: -3\n      y: t\n    m:\n    - true\n    - null\n    - 2.5\n    z: 1\n"));
    EXPECT_THAT(settings_json(c), HasSubstr(R"("custom_values":{"a":{"b":-3,"y":"t"},"m":[true,null,2.5],"z":1})"));

    // From YAML: tags as {"!tag": value}, boolean and number keys as their text, non-finite
    // numbers as null.
    Config y = read_yaml(with_settings("  custom_values: {t: !x 1, true: a, 2: b, 1.5: c, inf: .inf, nan: .nan}\n"));
    // The numeric and boolean keys lose their kind here, and entries keep their document order
    // because this tree came from YAML.
    EXPECT_THAT(settings_json(y), HasSubstr(R"("custom_values":{"t":{"!x":1},"true":"a","2":"b","1.5":"c","inf":null,"nan":null})"));
    // The tree contains `.nan`, so this equality also needs NaN to compare equal to itself inside
    // doc::Value, which a plain comparison of doubles would not give.
    EXPECT_EQ(read_yaml(*config::write_config_yaml(y)), y);

    // An infinite number is allowed as a value, where it becomes null, but not as a key, where it
    // has its own error.
    const ErrorCase key_cases[] = {
        {"null key", "  custom_values: {~: a}\n", "key must be a string"},
        {"map key", "  custom_values: {? {a: 1} : b}\n", "key must be a string"},
        {"tagged key", "  custom_values: {!t k: b}\n", "key must be a string"},
        {"infinite key", "  custom_values: {.inf: b}\n", "float key must be finite (got NaN or +/-inf)"},
    };
    for (const auto& k : key_cases) {
        Config config = read_yaml(with_settings(k.text));
        // Writing YAML first shows that the tree itself is valid and that only the JSON form
        // refuses the key.
        ASSERT_TRUE(config::write_config_yaml(config).has_value()) << k.name;
        auto json = config::write_config_json(config);
        ASSERT_FALSE(json.has_value()) << k.name;
        EXPECT_EQ(json.error().message(), k.message) << k.name;
    }

    // A null in either format leaves the optional unset; it is not stored as a null value in the
    // tree.
    Config nulls = read_yaml(with_settings("  custom_values: ~\n"));
    EXPECT_FALSE(nulls.settings.custom_values.has_value());
    Config json_null = read_json(R"({"settings":{"name":"","env":"","custom_values":null}})");
    EXPECT_FALSE(json_null.settings.custom_values.has_value());
}
