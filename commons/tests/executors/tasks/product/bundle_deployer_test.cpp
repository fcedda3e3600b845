#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/catalogue_fixture.h"
#include "executors/tasks/product/bundle.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using qv_test::catalogue_error;
using qv_test::module_doc;

namespace {

// Parses a one-module document and returns a copy of that module, or passes the parse error on
// unchanged. The extra text must carry its own indentation of four spaces and a closing line feed
// to stay inside the module.
util::Result<BundleDeployer> read_module(const std::string& extra) {
    auto b = parse_bundle_catalogue(module_doc(extra));
    if (!b) return std::unexpected(b.error());
    return b->bundles.at(0);
}

// A module whose resources give `cpu` the value as written; memory and storage are valid.
std::string cpu_doc(const std::string& value) {
    return module_doc("    resources:\n      cpu: " + value + "\n      memory: 1Gi\n      storage: 1Gi\n");
}

}  // namespace

TEST(ModuleEntries, MinimalModuleTakesTheDefaults) {
    auto m = read_module("");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->id.to_string(), "00000000-0000-0000-0000-0000000000a1");
    EXPECT_EQ(m->name, "m");
    EXPECT_EQ(m->version, "1");
    EXPECT_EQ(m->namespace_, "ns");
    EXPECT_EQ(m->description, "d");
    EXPECT_FALSE(m->system);
    EXPECT_TRUE(m->charts.empty());
    EXPECT_TRUE(m->operators.empty());
    EXPECT_TRUE(m->dependencies.empty());
    EXPECT_TRUE(m->children.empty());
    EXPECT_EQ(m->forecast, std::nullopt);
    // A module without a resources section holds three empty texts. Empty is thus the mark for
    // "not given", and an empty text written out by the user is refused, as the Quantities test
    // shows.
    EXPECT_EQ(m->resources, (Resources{"", "", ""}));
}

TEST(ModuleEntries, ReadingErrors) {
    const std::string head = "bundles:\n  - ";
    // Positions follow the kind of error. A missing field points at the start of the map that
    // lacks it, a duplicate at the second key: in "    resources: {cpu: 1, cpu: 2" the brace is
    // column 16 and the repeated cpu column 25. A resources key with nothing after it is read as
    // an empty struct and lacks cpu, whereas a written ~ is a wrong type.
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"no description", head + "{id: 00000000-0000-0000-0000-000000000001, name: a, version: '1', namespace: n}\n",
         "bundles[0]: missing field `description` at line 2 column 5"},
        {"neither id nor name", head + "{version: '1', namespace: n, description: d}\n",
         "bundles[0]: missing field `id` at line 2 column 5"},
        {"bare dash", "bundles:\n  -\n", "bundles[0]: missing field `id` at line 2 column 4"},
        {"a text", head + "qv-drive\n", "bundles[0]: invalid type: string \"qv-drive\", expected struct BundleDeployer at line 2 column 5"},
        {"a list", head + "[a]\n", "bundles[0]: invalid type: sequence, expected struct BundleDeployer at line 2 column 5"},
        {"name twice", module_doc("    name: again\n"), "bundles[0]: duplicate field `name` at line 7 column 5"},
        {"system as a text", module_doc("    system: 'true'\n"),
         "bundles[0].system: invalid type: string \"true\", expected a boolean at line 7 column 13"},
        {"charts a text", module_doc("    charts: qv\n"), "bundles[0].charts: invalid type: string \"qv\", expected a sequence at line 7 column 13"},
        {"children null", module_doc("    children: ~\n"),
         "bundles[0].children: invalid type: unit value, expected a sequence at line 7 column 15"},
        {"resources with no value", module_doc("    resources:\n"), "bundles[0].resources: missing field `cpu` at line 7 column 15"},
        {"resources null", module_doc("    resources: ~\n"),
         "bundles[0].resources: invalid type: unit value, expected struct Resources at line 7 column 16"},
        {"resources a list", module_doc("    resources: [1]\n"),
         "bundles[0].resources: invalid type: sequence, expected struct Resources at line 7 column 16"},
        {"resources without storage", module_doc("    resources: {cpu: 1, memory: 1Gi}\n"),
         "bundles[0].resources: missing field `storage` at line 7 column 16"},
        {"cpu twice", module_doc("    resources: {cpu: 1, cpu: 2, memory: 1Gi, storage: 1Gi}\n"),
         "bundles[0].resources: duplicate field `cpu` at line 7 column 25"},
        {"id not a UUID", module_doc("    dependencies: [00000000-0000-0000-0000-00000000000g]\n"),
         "bundles[0].dependencies[0]: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36 at line 7 column 20"},
        {"dependency a map", module_doc("    dependencies: [{a: b}]\n"),
         "bundles[0].dependencies[0]: invalid type: map, expected a formatted UUID string at line 7 column 20"},
        {"forecast negative", module_doc("    forecast: -5\n"), "bundles[0].forecast: invalid type: integer `-5`, expected u64 at line 7 column 15"},
        {"forecast a float", module_doc("    forecast: 1.5\n"),
         "bundles[0].forecast: invalid type: floating point `1.5`, expected u64 at line 7 column 15"},
        {"forecast quoted", module_doc("    forecast: '60'\n"),
         "bundles[0].forecast: invalid type: string \"60\", expected u64 at line 7 column 15"},
        {"error inside a grandchild",
         module_doc("    children:\n      - {id: 00000000-0000-0000-0000-000000000002, name: c, version: '1', namespace: n, description: d,\n"
                    "         children: [{id: 00000000-0000-0000-0000-000000000003, name: g, version: '1', namespace: n}]}\n"),
         "bundles[0].children[0].children[0]: missing field `description` at line 9 column 21"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalogue_error(c.text), c.message) << c.name;
}

// An unquoted YAML number is read first and then written back in plain form, so 0x10 gives "16",
// 1.0 gives "1" and 3e+2 gives "300". Text that is quoted, tagged !!str or no YAML number is kept
// as written, so '3e+2' stays "3e+2". Both ways the result must be a valid quantity: 12E passes
// with its suffix, while 1e, 1ki and a leading blank do not. 18446744073709551616 is 2^64, one too
// many for an unsigned 64-bit integer; it is reported as a floating point number and refused.
TEST(ModuleEntries, Quantities) {
    struct Case {
        const char* written;
        std::string expected;  // the text held, or the message (path and position left out)
    } cases[] = {
        {"2", "2"},
        {"1.5", "1.5"},
        {"0x10", "16"},
        {"0b101", "5"},
        {"0o17", "15"},
        {"+7", "7"},
        {"-1", "-1"},
        {"1.0", "1"},
        {"2.50", "2.5"},
        {"1e3", "1000"},
        {"500m", "500m"},
        {"'1.5Gi'", "1.5Gi"},
        {"\"0.5\"", "0.5"},
        {"1e-3", "0.001"},
        {"12E", "12E"},
        {"3e+2", "300"},
        {"'3e+2'", "3e+2"},
        {"!!str 4", "4"},
        {"''", "resources.cpu must not be empty"},
        {"", "invalid type: unit value, expected Quantity"},
        {"~", "invalid type: unit value, expected Quantity"},
        {"true", "invalid type: boolean `true`, expected Quantity"},
        {"[1]", "invalid type: sequence, expected Quantity"},
        {"{a: 1}", "invalid type: map, expected Quantity"},
        {"!cores 2", "invalid type: enum, expected Quantity"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected Quantity"},
        {"2x", "invalid resources.cpu quantity '2x': quantity parsing failed"},
        {"1.5.Gi", "invalid resources.cpu quantity '1.5.Gi': quantity parsing failed"},
        {"Gi", "invalid resources.cpu quantity 'Gi': quantity parsing failed"},
        {"1e", "invalid resources.cpu quantity '1e': quantity parsing failed"},
        {"1ki", "invalid resources.cpu quantity '1ki': quantity parsing failed"},
        {"' 1'", "invalid resources.cpu quantity ' 1': quantity parsing failed"},
        {"'123456789012345678901234567890'", "invalid resources.cpu quantity '123456789012345678901234567890': decimal parsing failed"},
    };
    for (const auto& c : cases) {
        auto b = parse_bundle_catalogue(cpu_doc(c.written));
        std::string got;
        // Success and failure end in the same variable, so a row that expects a message also fails
        // when the value is accepted, and the other way round.
        if (b) {
            got = b->bundles[0].resources.cpu;
        } else {
            got = b.error().message();
            const std::string prefix = "bundles[0].resources.cpu: ";
            EXPECT_THAT(got, ::testing::StartsWith(prefix)) << c.written;
            // The line is the same for all rows, but the column is left open because it is not the
            // same for every way of writing a value.
            EXPECT_THAT(got, ::testing::HasSubstr(" at line 8 column ")) << c.written;
            // The prefix is cut after a check of its own, so a message with another path is shown
            // whole in the comparison below.
            if (got.starts_with(prefix)) got = got.substr(prefix.size());
            // Searching from the end finds the position the parser appended, even if the message
            // itself held the same words.
            if (auto at = got.rfind(" at line "); at != std::string::npos) got.resize(at);
        }
        EXPECT_EQ(got, c.expected) << c.written;
    }
}

TEST(ModuleEntries, IdFormsAndForecasts) {
    // The owner key is unknown to the reader and is skipped without an error. The form in braces
    // needs quotes, since YAML would otherwise open a map there; the other forms are plain texts.
    auto m = read_module(
        "    forecast: 0b11\n"
        "    owner: {team: platform}\n"
        "    dependencies:\n"
        "      - A1B2C3D4-E5F6-4789-8ABC-DEF012345678\n"
        "      - a1b2c3d4e5f64789abcdef0123456789\n"
        "      - '{a1b2c3d4-e5f6-4789-8abc-def012345678}'\n"
        "      - urn:uuid:a1b2c3d4-e5f6-4789-8abc-def012345678\n");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->forecast, 3u);
    ASSERT_EQ(m->dependencies.size(), 4u);
    EXPECT_EQ(m->dependencies[0].to_string(), "a1b2c3d4-e5f6-4789-8abc-def012345678");
    // Thirty-two digits without dashes are accepted and printed in groups of 8, 4, 4, 4 and 12.
    // Printing also lowers the letters, as the first id shows.
    EXPECT_EQ(m->dependencies[1].to_string(), "a1b2c3d4-e5f6-4789-abcd-ef0123456789");
    // Ids compare by value: capitals, braces and the urn:uuid: prefix make no difference once
    // read.
    EXPECT_EQ(m->dependencies[2], m->dependencies[0]);
    EXPECT_EQ(m->dependencies[3], m->dependencies[0]);

    // For a forecast, null and a missing value both mean "none given". This differs from children,
    // where null is an error.
    for (const char* none : {"~", "null", ""}) {
        auto n = read_module(std::string("    forecast: ") + none + "\n");
        ASSERT_TRUE(n.has_value()) << none << ": " << n.error().message();
        EXPECT_EQ(n->forecast, std::nullopt) << none;
    }
    // Braces need the dashed form inside, and the urn prefix must be in small letters.
    for (const char* bad : {"'{a1b2c3d4e5f64789abcdef0123456789}'", "URN:UUID:a1b2c3d4-e5f6-4789-8abc-def012345678"}) {
        EXPECT_THAT(catalogue_error(module_doc(std::string("    dependencies: [") + bad + "]\n")),
                    ::testing::StartsWith("bundles[0].dependencies[0]: UUID parsing failed: "))
            << bad;
    }
}

TEST(ModuleEntries, ChildrenToFullDepth) {
    // The versions are written as bare numbers here and still arrive as text, which the
    // grandchild's "3" confirms.
    auto m = read_module(
        "    children:\n"
        "      - id: 00000000-0000-0000-0000-0000000000c1\n"
        "        name: child\n"
        "        version: 2\n"
        "        namespace: ns\n"
        "        description: c\n"
        "        system: true\n"
        "        resources: {cpu: 1, memory: 1Gi, storage: 0Gi}\n"
        "        children:\n"
        "          - id: 00000000-0000-0000-0000-0000000000c2\n"
        "            name: grandchild\n"
        "            version: 3\n"
        "            namespace: ns\n"
        "            description: g\n"
        "            dependencies: [00000000-0000-0000-0000-0000000000a1]\n");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_EQ(m->children.size(), 1u);
    const auto& child = m->children[0];
    EXPECT_TRUE(child.system);
    // The bare number 1 becomes the text "1", and a zero amount such as 0Gi is a valid quantity.
    EXPECT_EQ(child.resources, (Resources{"1", "1Gi", "0Gi"}));
    ASSERT_EQ(child.children.size(), 1u);
    const auto& grandchild = child.children[0];
    // Nothing is handed down from parent to child: the child sets system and resources, and the
    // grandchild keeps the defaults for both.
    EXPECT_FALSE(grandchild.system);
    EXPECT_EQ(grandchild.version, "3");
    ASSERT_EQ(grandchild.dependencies.size(), 1u);
    // A dependency is held as a plain id, so a nested module may name the module that contains it;
    // reading does not object to the cycle this could form.
    EXPECT_EQ(grandchild.dependencies[0], m->id);
    EXPECT_EQ(grandchild.resources, Resources{});
}
