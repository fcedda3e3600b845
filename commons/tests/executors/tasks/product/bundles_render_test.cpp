/*
 * Checks how a catalogue's placeholders are filled from its own values and the configured host
 * name. merge_json is tested alone on small JSON pairs; render_bundle_catalogue is then run on
 * parsed catalogues, and the tests compare modules, values and refusals. The result is a new
 * Bundle read from the filled text, so a text that is no longer valid YAML shows up as an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "executors/tasks/product/builtin_catalogue.h"
#include "executors/tasks/product/bundles.h"
#include "support/catalogue_fixture.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using nlohmann::json;

namespace {

// Reports a parse error as a test failure and still returns a usable, empty Bundle, because
// dereferencing a failed result would be invalid.
Bundle read(const std::string& text) {
    auto bundle = parse_bundle_catalogue(text);
    EXPECT_TRUE(bundle) << bundle.error().message();
    return bundle ? *bundle : Bundle{};
}

// Wraps the name in the optional that the renderer takes. host("") is a section with an empty
// name, which differs from std::nullopt, no section at all.
std::optional<config::GlobalApplicationValues> host(std::string name) {
    return config::GlobalApplicationValues{std::move(name)};
}

// Objects merge member by member, also inside nested objects; anything else in the source replaces
// the target whole. In the first row b keeps x, takes y = 2 and gains z. Lists are replaced, not
// joined, and a null source wipes the target, while an empty object changes nothing.
TEST(MergeJson, Cases) {
    const struct {
        const char* target;
        const char* source;
        const char* expected;
    } cases[] = {
        {R"({"a":1,"b":{"x":1,"y":1}})", R"({"b":{"y":2,"z":2},"c":3})", R"({"a":1,"b":{"x":1,"y":2,"z":2},"c":3})"},
        {"null", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":1})", "null", "null"},
        {"[1,2]", "[3]", "[3]"},
        {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
        {R"({"a":{"b":1}})", R"({"a":"text"})", R"({"a":"text"})"},
        {R"({"a":"text"})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":1})", "{}", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
        // merge_json changes its target in place, so each row parses a fresh one.
        json target = json::parse(c.target);
        bundles::merge_json(target, json::parse(c.source));
        EXPECT_EQ(target.dump(), c.expected);
    }
}

const std::string templated =
    "bundles:\n"
    "  - id: 00000000-0000-0000-0000-0000000000a1\n"
    "    name: 'Portal [[ values.global.hostname ]]'\n"
    "    version: '1'\n"
    "    namespace: ns\n"
    "    description: 'keeps {{ braces }} and {% percent %}'\n"
    "    charts:\n"
    "      - name: api\n"
    "        version: 1.2.3\n"
    "        repository: https://charts.example.test\n"
    "        values: {host: 'api.[[ values.global.hostname ]]', replicas: 2, url: 'https://[[ values.global.hostname ]]/x'}\n"
    "values:\n"
    "  global: {region: eu, hostname: old}\n"
    "  image: '[[ values.image_tag ]]'\n"
    "  image_tag: v1\n"
    "secret-providers:\n"
    "  harbor-pull-secret:\n"
    "    secret: {namespace: ns, name: pull, type: dockerconfigjson}\n"
    "value-providers:\n"
    "  platform-core: {mapping: {a.b: data.x}}\n";

TEST(RenderBundleCatalogue, FillsThePlaceholdersFromTheViewAndKeepsOtherBraces) {
    const Bundle catalogue = read(templated);
    // The catalogue's own hostname, "old", gives way to example.com before the placeholders are
    // filled. Values can refer to each other as well: image is written as '[[ values.image_tag ]]'
    // and comes out as v1.
    auto rendered = bundles::render_bundle_catalogue(catalogue, host("example.com"));
    ASSERT_TRUE(rendered) << rendered.error().message();
    ASSERT_EQ(rendered->bundles.size(), 1u);
    const auto& module = rendered->bundles[0];
    EXPECT_EQ(module.name, "Portal example.com");
    // The markers in use are [[ ]] and [% %], so ordinary {{ }} and {% %} pass through untouched.
    EXPECT_EQ(module.description, "keeps {{ braces }} and {% percent %}");
    ASSERT_EQ(module.charts.size(), 1u);
    EXPECT_EQ(module.charts[0].values->dump(),
              R"({"host":"api.example.com","replicas":2,"url":"https://example.com/x"})");
    // "global" keeps its other members; only the hostname is set.
    EXPECT_EQ(rendered->values.dump(),
              R"({"global":{"hostname":"example.com","region":"eu"},"image":"v1","image_tag":"v1"})");
    EXPECT_EQ(rendered->secret_providers, catalogue.secret_providers);
    EXPECT_EQ(rendered->value_providers, catalogue.value_providers);
    // The input is left as it was.
    EXPECT_EQ(catalogue, read(templated));
}

TEST(RenderBundleCatalogue, WithoutPlaceholdersOnlyTheGlobalValueChanges) {
    const Bundle catalogue = read(qv_test::module_doc("    charts:\n      - {name: c, version: '1', local: ./c}\n") +
                                  "values: {global: 7, other: {x: 1}}\n");
    // The catalogue starts with the number 7 as global. With a host name it must become an object
    // holding hostname, and without one it becomes null rather than staying 7. The rest is
    // compared through a copy of the input.
    for (const auto& global : {host("a.example"), std::optional<config::GlobalApplicationValues>{}}) {
        auto rendered = bundles::render_bundle_catalogue(catalogue, global);
        ASSERT_TRUE(rendered) << rendered.error().message();
        Bundle expected = catalogue;
        expected.values["global"] = global ? json{{"hostname", global->hostname}} : json(nullptr);
        EXPECT_EQ(*rendered, expected);
    }
}

// With no global section, hostname is undefined, and strict lookup refuses it instead of filling
// in an empty text. The quotes value a'"b holds both kinds of quote, so it breaks the quoted text
// it lands in. Malformed host names are refused by a check of their own, since a quote or line
// break in one could otherwise add YAML to the catalogue.
TEST(RenderBundleCatalogue, Refusals) {
    const Bundle catalogue = read(templated);
    const struct {
        const char* name;
        std::optional<config::GlobalApplicationValues> global;
        std::string text;  // empty: the catalogue itself
        std::string message_part;
    } cases[] = {
        {"no global section under strict names", std::nullopt, "", "hostname"},
        {"unknown name", host("example.com"),
         qv_test::module_doc("    charts:\n      - {name: c, version: '[[ values.missing ]]', local: ./c}\n"), "missing"},
        {"broken tag", host("example.com"),
         qv_test::module_doc("    charts:\n      - {name: c, version: '[% if %]', local: ./c}\n"),
         "syntax error: expected an expression but found end of tag (in bundle-catalogue, line 10)"},
        {"rendered text is no catalogue", host("example.com"),
         qv_test::module_doc("    charts:\n      - {name: c, version: '[[ values.quotes ]]', local: ./c}\n") +
             "values: {quotes: \"a'\\\"b\"}\n",
         "while parsing a block mapping, did not find expected key at line 10 column 17"},
        {"a quote in the hostname", host("evil.com\"\n  injected: true"), "", "is not a valid host name"},
        {"a line break in the hostname", host("a.com\nvalues: {}"), "", "is not a valid host name"},
        {"a blank in the hostname", host("a.com b"), "", "is not a valid host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input must parse by itself, or read() fails the test; the refusal has to come from
        // the rendering.
        const Bundle input = c.text.empty() ? catalogue : read(c.text);
        auto rendered = bundles::render_bundle_catalogue(input, c.global);
        ASSERT_FALSE(rendered);
        EXPECT_NE(rendered.error().message().find(c.message_part), std::string::npos) << rendered.error().message();
    }
}

// An empty name passes the check that refuses malformed ones and counts as defined, so the
// placeholder becomes nothing and "api." is left.
TEST(RenderBundleCatalogue, AnEmptyHostnameIsAllowed) {
    const Bundle catalogue = read(templated);
    auto rendered = bundles::render_bundle_catalogue(catalogue, host(""));
    ASSERT_TRUE(rendered) << rendered.error().message();
    EXPECT_EQ(rendered->bundles[0].charts[0].values->at("host"), "api.");
}

TEST(RenderBundleCatalogue, TheBuiltInCatalogueRendersWithEveryPlaceholderFilled) {
    const Bundle catalogue = read(std::string(builtin_catalogue_text()));
    auto rendered = bundles::render_bundle_catalogue(catalogue, host("quorvane.example.com"));
    ASSERT_TRUE(rendered) << rendered.error().message();
    // Searching the dump of the whole view reaches nested texts too, so one leftover "[[" is
    // enough to fail.
    const std::string view = bundles::catalogue_view(*rendered, host("quorvane.example.com")).dump();
    EXPECT_EQ(view.find("[["), std::string::npos);
    // Shows that a placeholder was filled with the host name and not merely removed.
    EXPECT_NE(view.find("https://auth.quorvane.example.com/realms/quorvane"), std::string::npos);
    EXPECT_EQ(rendered->bundles.size(), catalogue.bundles.size());
}

}  // namespace
