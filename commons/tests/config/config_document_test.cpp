/*
 * Drives the config reader and writer through YAML and JSON text, checking exact error messages,
 * defaults and round trips. YAML text goes straight into the reader, while JSON is parsed to a
 * document value first and then read. Error tests turn a failed read into its message and compare
 * that with a table; the success tests compare the resulting config fields or the whole value. The
 * write tests check the layout and then feed written text back through the readers, so a change to
 * quoting or defaults on one side shows up as a mismatch on the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "doc/json.h"

using namespace installer_commons;
using config::Config;
using config::InstallStep;
using config::InstallSteps;
using ::testing::HasSubstr;

namespace {

const char* const minimal = "settings:\n  name: n\n  env: e\n";

// One row of an error table, shared by the YAML and JSON tests. The YAML test looks for the
// message as a substring, the JSON test requires it to be the full text.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;  // the core message, path and position included where they matter
};

// Returns the error message of a failed read. A successful read gives a marker text instead, so a
// document that is wrongly accepted fails the comparison in the calling test and shows why.
std::string yaml_error(const std::string& text) {
    auto c = config::read_config_yaml(text);
    return c ? std::string("<read fine>") : c.error().message();
}

// A syntax error gets its own prefix here, so a typo in a table row can't be mistaken for an error
// raised by the config reader.
std::string json_error(const std::string& text) {
    auto j = doc::json::parse(text);
    if (!j) return "<bad json: " + j.error().message() + ">";
    auto c = config::read_config_json(*j);
    return c ? std::string("<read fine>") : c.error().message();
}

}  // namespace

TEST(ConfigYaml, ReadingErrors) {
    // The top mapping counts as one level and the 128 brackets add the rest, giving 129, one more
    // than the reader accepts.
    const std::string deep_129 = std::string(minimal) + "x: " + std::string(128, '[') + std::string(128, ']') + "\n";
    const ErrorCase cases[] = {
        {"empty file", "", "missing field `settings`"},
        {"only comments", "# nothing here\n", "missing field `settings`"},
        {"settings null", "settings: ~\n", "settings: invalid type: unit value, expected struct Settings at line 1 column 11"},
        {"settings empty", "settings:\n", "settings: missing field `name` at line 1 column 10"},
        {"settings without env", "settings:\n  name: n\n", "settings: missing field `env`"},
        {"settings a list", "settings: [a]\n", "settings: invalid type: sequence, expected struct Settings"},
        {"top level a text", "hello\n", "invalid type: string \"hello\", expected struct Config"},
        {"duplicate products", std::string(minimal) + "products: ~\nproducts: ~\n", "duplicate field `products` at line 5 column 1"},
        {"duplicate name", "settings:\n  name: a\n  name: b\n  env: e\n", "settings: duplicate field `name` at line 3 column 3"},
        {"steps not a list", std::string(minimal) + "install_steps: vm\n", "install_steps: invalid type: string \"vm\", expected a sequence"},
        {"steps null", std::string(minimal) + "install_steps: ~\n", "install_steps: invalid type: unit value, expected a sequence"},
        {"unknown step", std::string(minimal) + "install_steps: [vm, k8s, VM]\n",
         "install_steps[2]: unknown variant `VM`, expected one of `vm`, `k8s`, `kubeconfig`, `bundle` at line 4 column 26"},
        {"step as mapping", std::string(minimal) + "install_steps:\n  - vm: ~\n",
         "install_steps[0]: invalid type: map, expected a YAML tag starting with '!'"},
        {"step as list", std::string(minimal) + "install_steps:\n  - [vm]\n",
         "install_steps[0]: invalid type: sequence, expected a YAML tag starting with '!'"},
        {"tagged step with value", std::string(minimal) + "install_steps:\n  - !vm yes\n",
         "install_steps[0]: invalid value: string \"yes\", expected null"},
        {"tagged step with number", std::string(minimal) + "install_steps:\n  - !vm 5\n",
         "install_steps[0]: invalid value: integer `5`, expected null"},
        {"unknown tag", std::string(minimal) + "install_steps:\n  - !VM\n", "install_steps[0]: unknown variant `VM`"},
        {"non-scalar key", "? [a]\n: b\n", "invalid type: sequence, expected field identifier"},
        {"two documents", std::string(minimal) + "---\nsettings: ~\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"129 levels", deep_129, "recursion limit exceeded"},
        {"syntax error", "settings: [\n", "line 2 column 1"},
    };
    // Substring matching lets a row leave out the path or position when it doesn't matter for that
    // case.
    for (const auto& c : cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;
    // An exact comparison, since the substring check above would also pass with a position
    // appended. An empty file has no position to report.
    EXPECT_EQ(yaml_error(""), "missing field `settings`");
}

// The accepting side of the limit: 127 brackets plus the top mapping make 128. Together with the
// 129-level error case this pins the boundary to a single level.
TEST(ConfigYaml, NestingUpTo128LevelsIsRead) {
    // The top mapping is the first level.
    const std::string deep_128 = std::string(minimal) + "x: " + std::string(127, '[') + std::string(127, ']') + "\n";
    EXPECT_TRUE(config::read_config_yaml(deep_128).has_value());
}

// A missing `install_steps` key gives the default steps, which differs from a key that is present
// with no value: that gives an empty set.
TEST(ConfigYaml, MinimalDocumentHasAllStepsAndNoSection) {
    auto c = config::read_config_yaml(minimal);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->settings.name, "n");
    EXPECT_EQ(c->settings.env, "e");
    EXPECT_EQ(c->install_steps, config::default_install_steps());
    EXPECT_FALSE(c->infrastructure || c->products || c->cert_manager || c->platform_core);
    // Comparing the whole value also covers the optional parts of settings, which the field checks
    // above don't look at.
    Config expected = config::default_config();
    expected.settings = {"n", "e"};
    EXPECT_EQ(*c, expected);
}

// An optional section counts as absent for these spellings of null, including no value at all and
// a `!!null` tag on other text.
TEST(ConfigYaml, NullSpellingsAndUnknownKeys) {
    for (const char* value : {"null", "~", "", "Null", "NULL", "!!null x"}) {
        auto c = config::read_config_yaml(std::string(minimal) + "infrastructure: " + value + "\n");
        ASSERT_TRUE(c.has_value()) << value << ": " << c.error().message();
        EXPECT_FALSE(c->infrastructure.has_value()) << value;
    }
    // Unknown keys are skipped, even when repeated, unlike a repeated known key, which is an
    // error. The merge key `<<` is treated as unknown too: if it were merged or checked, its
    // `settings: ~` could disturb the real settings, so the name must still be `n`.
    auto c = config::read_config_yaml(std::string(minimal) +
                                      "autoFilledWithMockData: true\nextra: {a: [1, 2]}\nextra: again\n<<: {settings: ~}\n");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->settings.name, "n");
}

// For a text field the scalar's source text is kept and not resolved to a type first. So `~` is a
// one-character text rather than null, and `1.0` keeps its final zero. JSON is stricter and
// rejects a number or null in the same fields.
TEST(ConfigYaml, TextValuesAreTakenAsWritten) {
    auto c = config::read_config_yaml("settings:\n  name: 123\n  env: ~\n");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->settings.name, "123");
    EXPECT_EQ(c->settings.env, "~");
    // The anchor sits under an unknown key, so skipping that key's value must not lose the anchor
    // that `*b` refers to later.
    auto anchors = config::read_config_yaml("base: &b n1\nsettings:\n  name: *b\n  env: 1.0\n");
    ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
    EXPECT_EQ(anchors->settings.name, "n1");
    EXPECT_EQ(anchors->settings.env, "1.0");
}

// Steps can be plain, quoted or tagged, and the tagged form accepts no value or a null. The result
// behaves as a set: `[vm, vm, k8s]` equals vm and k8s, and `[bundle, vm]` equals vm and bundle.
TEST(InstallSteps, YamlForms) {
    struct Case {
        // Joined directly after the colon of `install_steps:`, so a flow list needs its leading
        // space and a block list its leading line break.
        const char* steps;
        InstallSteps expected;
    } cases[] = {
        {"", {}},
        {" []", {}},
        {" [vm, vm, k8s]", {InstallStep::vm, InstallStep::k8s}},
        {"\n  - k8s\n  - 'k8s'\n  - \"k8s\"", {InstallStep::k8s}},
        {"\n  - !kubeconfig\n  - !bundle ~\n  - !vm null", {InstallStep::kubeconfig, InstallStep::bundle, InstallStep::vm}},
        {" [bundle, vm]", {InstallStep::vm, InstallStep::bundle}},
    };
    for (const auto& c : cases) {
        auto config = config::read_config_yaml(std::string(minimal) + "install_steps:" + c.steps + "\n");
        ASSERT_TRUE(config.has_value()) << c.steps << ": " << config.error().message();
        EXPECT_EQ(config->install_steps, c.expected) << c.steps;
    }
}

// Unlike the YAML messages, these carry no path or position, so they are compared in full. An
// array can stand in for an object, with the fields taken by position: the config has 6 and
// settings has 7, which is where the lengths in the messages come from. In the row with several
// faults, keys are visited in sorted order, so `infrastructure` is reported before `install_steps`
// although it comes later in the text.
TEST(ConfigJson, ReadingErrors) {
    const ErrorCase cases[] = {
        {"empty object", "{}", "missing field `settings`"},
        {"empty array", "[]", "invalid length 0, expected struct Config with 6 elements"},
        {"seven elements", R"([{"name":"","env":""},[],null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
        {"settings array short", R"({"settings":["a"]})", "invalid length 1, expected struct Settings with 7 elements"},
        {"steps null", R"({"settings":{"name":"","env":""},"install_steps":null})", "invalid type: unit value, expected a sequence"},
        {"env a number", R"({"settings":{"name":"","env":1.0}})", "invalid type: floating point `1.0`, expected a string"},
        {"name null", R"({"settings":{"name":null,"env":""}})", "invalid type: unit value, expected a string"},
        {"first sorted key wins", R"({"settings":{"name":"","env":""},"install_steps":[1],"infrastructure":"x","products":{}})",
         "invalid type: string \"x\", expected internally tagged enum Infrastructure"},
        {"unknown step", R"({"settings":{"name":"","env":""},"install_steps":["VM"]})",
         "unknown variant `VM`, expected one of `vm`, `k8s`, `kubeconfig`, `bundle`"},
        {"empty object step", R"({"settings":{"name":"","env":""},"install_steps":[{}]})",
         "invalid value: map, expected map with a single key"},
        {"two key step", R"({"settings":{"name":"","env":""},"install_steps":[{"vm":null,"k8s":null}]})",
         "invalid value: map, expected map with a single key"},
        {"step with value", R"({"settings":{"name":"","env":""},"install_steps":[{"vm":1}]})", "invalid type: integer `1`, expected unit"},
        {"step a bool", R"({"settings":{"name":"","env":""},"install_steps":[true]})",
         "invalid type: boolean `true`, expected string or map"},
        {"top a string", R"("x")", "invalid type: string \"x\", expected struct Config"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.name;
}

// An array may stop early once the required fields are there. One element is enough for the config
// because the rest have defaults, while `[]` fails for lack of settings.
TEST(ConfigJson, ArrayFormAndStepObjects) {
    auto j = doc::json::parse(R"([{"name":"a","env":"b"}])");
    auto c = config::read_config_json(*j);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->settings.name, "a");
    EXPECT_EQ(c->install_steps, config::default_install_steps());

    // A step may also be an object with the step name as its single key and null as its value; it
    // mixes freely with plain strings. The unknown key is ignored, as in YAML.
    j = doc::json::parse(R"({"settings":{"name":"","env":""},"install_steps":[{"vm":null},"bundle"],"autoFilledWithMockData":true})");
    c = config::read_config_json(*j);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->install_steps, (InstallSteps{InstallStep::vm, InstallStep::bundle}));
}

// Absent sections are written as null and not left out. The empty step list is written as `[]`,
// since leaving the key out would read back as the default steps. The name is quoted because plain
// `123` would look like a number to a YAML parser.
TEST(ConfigWrite, LayoutAndQuoting) {
    Config c;
    c.settings.name = "123";
    c.install_steps = {};
    auto yaml = config::write_config_yaml(c);
    ASSERT_TRUE(yaml.has_value());
    EXPECT_EQ(*yaml,
              "settings:\n  name: '123'\n  env: ''\n  custom_values: null\n  harbor: null\n  ssh: null\n  kube_config: null\n"
              "  global: null\ninstall_steps: []\ninfrastructure: null\nproducts: null\n"
              "cert_manager: null\nplatform_core: null\n");
    auto json = config::write_config_json(c);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json,
              R"({"settings":{"name":"123","env":"","custom_values":null,"harbor":null,"ssh":null,"kube_config":null,)"
              R"("global":null},"install_steps":[],"infrastructure":null,"products":null,)"
              R"("cert_manager":null,"platform_core":null})");
}

// Texts that a YAML parser could take for null, a number, a boolean, an indicator, a comment or a
// document marker, plus ones with leading or trailing whitespace and line breaks. A text written
// without the quoting it needs would come back changed or fail to parse.
TEST(ConfigWrite, WrittenDocumentsReadBackEqual) {
    const std::string awkward[] = {"",      "~",         "true",  "0x10",  "1e3",   "null", "-.inf", "0o7",
                                   "a\nb  \n", " lead", "trail ", "a: b", "- x", "#c", "'q'", "\"d\"", "x\n\n", "\ty",
                                   "ü ✓", "[x]", "{y}", "*a", "&a", "!t", "%p", "@", "`", "a #b", "\n", "\r", "--- x", "...", "007", "-01", "0b1", "+0x1"};
    for (const auto& text : awkward) {
        Config c;
        c.settings.name = text;
        // Doubling the text gives further shapes for free: `~` becomes `~~`, and a single line
        // break becomes two, which tests how trailing breaks are kept.
        c.settings.env = text + text;
        // A list that differs from the default, so steps lost in writing would not go unnoticed
        // when the defaults are filled in.
        c.install_steps = {InstallStep::k8s, InstallStep::bundle};
        auto yaml = config::write_config_yaml(c);
        ASSERT_TRUE(yaml.has_value()) << text;
        auto back = config::read_config_yaml(*yaml);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message() << "\n" << *yaml;
        EXPECT_EQ(*back, c) << "text [" << text << "] written as\n" << *yaml;

        auto json = config::write_config_json(c);
        ASSERT_TRUE(json.has_value());
        auto parsed = doc::json::parse(*json);
        ASSERT_TRUE(parsed.has_value());
        auto back_json = config::read_config_json(*parsed);
        ASSERT_TRUE(back_json.has_value()) << back_json.error().message();
        EXPECT_EQ(*back_json, c) << text;
    }
}

// The plain `|` header keeps exactly one final line break, which fits a text ending in one. The
// block is indented two spaces deeper than its key.
TEST(ConfigWrite, TextWithLineBreakIsALiteralBlock) {
    Config c;
    c.settings.name = "first line\nsecond line\n";
    auto yaml = config::write_config_yaml(c);
    ASSERT_TRUE(yaml.has_value());
    EXPECT_THAT(*yaml, HasSubstr("name: |\n    first line\n    second line\n"));
}

// The free-form values keep their types but come out with sorted keys, so `a` precedes `b`
// although it was read second. List items sit at the same indent as their key, and
// `bundles_to_install`, absent in the input, is written as an empty list.
TEST(ConfigWrite, SectionsRoundTripThroughBothForms) {
    auto c = config::read_config_yaml(std::string(minimal) + "products:\n  values:\n    b: [1, 2.5, x]\n    a: {k: true}\n");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto yaml = config::write_config_yaml(*c);
    ASSERT_TRUE(yaml.has_value());
    EXPECT_THAT(*yaml, HasSubstr("products:\n  bundles_to_install: []\n  values:\n    a:\n      k: true\n    b:\n    - 1\n    - 2.5\n    - x\n"));
    EXPECT_EQ(config::read_config_yaml(*yaml).value(), *c);
}
