/*
 * Feeds small YAML and JSON documents with a `products` section to the config readers and checks
 * the ids, the free-form `values` tree or the error text that comes back. The documents are built
 * by putting a section body after a fixed minimal settings block. Ids are compared as text and
 * `values` by its compact JSON dump, so order and number kinds show up in a failure. The tests on
 * list forms and key order also write the config in both formats and read it again, expecting an
 * equal config.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/section_test_support.h"

using namespace installer_commons;
using namespace qv_config_test;
using ::testing::HasSubstr;

namespace {

// Both are in lower-case hyphenated form, the same form that `to_string` and the YAML writer give,
// so they can be compared with output directly.
const char* const a = "6f1c2c1e-5b4a-4d3c-9e8f-7a6b5c4d3e2f";
const char* const b = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The body comes straight after the colon, so it has to bring its own leading space or line break:
// " {}\n" gives `products: {}`, while "\n  values: 1\n" gives a nested block.
std::string products(const std::string& body) { return with_yaml("products:" + body); }

// A reading error is passed on as it is, and a document that reads well without the section
// becomes the error "no section". Success therefore means that a BundleInput was really present.
util::Result<config::BundleInput> read_section(const std::string& body) {
    auto c = config::read_config_yaml(products(body));
    if (!c) return std::unexpected(c.error());
    if (!c->products) return util::fail("no section");
    return *c->products;
}

// Keeps order and repeats, so a comparison with a plain list notices ids that were sorted or
// merged.
std::vector<std::string> id_texts(const config::BundleInput& input) {
    std::vector<std::string> out;
    for (const auto& id : input.bundles_to_install) out.push_back(id.to_string());
    return out;
}

}  // namespace

TEST(Products, SectionAndListForms) {
    // Nothing after the colon and `~` are both YAML null, and both leave the optional unset.
    for (const char* body : {"\n", " ~\n"}) {
        auto c = config::read_config_yaml(products(body));
        ASSERT_TRUE(c.has_value());
        EXPECT_FALSE(c->products.has_value()) << body;
    }
    // An empty mapping differs from null: the section exists, with an empty list and null values.
    // The writers then spell out both defaults instead of leaving the keys out.
    auto empty = read_section(" {}\n");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->bundles_to_install.empty());
    EXPECT_TRUE(empty->values.is_null());
    config::Config c = config::default_config();
    c.products = *empty;
    EXPECT_THAT(config::write_config_yaml(c).value(), HasSubstr("products:\n  bundles_to_install: []\n  values: null\n"));
    EXPECT_THAT(config::write_config_json(c).value(), HasSubstr(R"("products":{"bundles_to_install":[],"values":null})"));

    // A key with nothing after it reads as an empty list, although an explicit `~` in the same
    // place is an error, as the "list null" case in ReadingErrors shows.
    auto no_list = read_section("\n  bundles_to_install:\n");
    ASSERT_TRUE(no_list.has_value()) << no_list.error().message();
    EXPECT_TRUE(no_list->bundles_to_install.empty());

    // The first five entries spell one id in different ways. The braced one is quoted because a
    // bare `{` would start a YAML flow mapping.
    const std::string forms = std::string("\n  bundles_to_install:\n    - ") + a + "\n    - 6F1C2C1E-5B4A-4D3C-9E8F-7A6B5C4D3E2F\n"
                              "    - 6f1c2c1e5b4a4d3c9e8f7a6b5c4d3e2f\n    - '{6f1c2c1e-5b4a-4d3c-9e8f-7a6b5c4d3e2f}'\n"
                              "    - urn:uuid:6f1c2c1e-5b4a-4d3c-9e8f-7a6b5c4d3e2f\n    - " + b + "\n    - " + a + "\n";
    auto ids = read_section(forms);
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    // The five spellings become the same text, and the last entry repeats it after `b`, which
    // shows that repeats are kept in place.
    EXPECT_EQ(id_texts(*ids), (std::vector<std::string>{a, a, a, a, a, b, a}));
    c.products = *ids;
    auto yaml = config::write_config_yaml(c).value();
    EXPECT_THAT(yaml, HasSubstr(std::string("  bundles_to_install:\n  - ") + a + "\n  - " + a + "\n  - " + a + "\n  - " + a +
                                "\n  - " + a + "\n  - " + b + "\n  - " + a + "\n  values: null\n"));
    EXPECT_EQ(config::read_config_yaml(yaml).value(), c);
    EXPECT_EQ(read_json_text(config::write_config_json(c).value()).value(), c);
}

TEST(Products, ReadingErrors) {
    // In YAML a plain 42 is taken as text, so it fails as a bad UUID and not as a wrong type. The
    // index in a path counts from zero, so the third id is `[2]`.
    const ErrorCase yaml_cases[] = {
        {"list null", products("\n  bundles_to_install: ~\n"), "products.bundles_to_install: invalid type: unit value, expected a sequence"},
        {"plain number id", products("\n  bundles_to_install: [42]\n"), "products.bundles_to_install[0]: UUID parsing failed: "},
        {"third id bad", products(std::string("\n  bundles_to_install: [") + a + ", " + b + ", nope]\n"),
         "products.bundles_to_install[2]: UUID parsing failed: "},
        {"braced digits", products("\n  bundles_to_install: ['{6f1c2c1e5b4a4d3c9e8f7a6b5c4d3e2f}']\n"), "UUID parsing failed: "},
        {"prefix upper case", products("\n  bundles_to_install: ['URN:UUID:6f1c2c1e-5b4a-4d3c-9e8f-7a6b5c4d3e2f']\n"),
         "UUID parsing failed: "},
        {"id a map", products("\n  bundles_to_install: [{}]\n"), "invalid type: map, expected a formatted UUID string"},
        {"a sequence", products(" []\n"), "products: invalid type: sequence, expected struct BundleInput"},
        {"key twice", products("\n  values: 1\n  values: 2\n"), "duplicate field `values`"},
        {"list twice", products("\n  bundles_to_install: []\n  bundles_to_install: []\n"), "duplicate field `bundles_to_install`"},
        {"local tag", products("\n  values: {k: !custom x}\n"), "products.values.k: invalid type: enum, expected any valid JSON value"},
        {"bad int tag", products("\n  values: {k: !!int abc}\n"), "invalid value: string \"abc\", expected an integer"},
        {"bad bool tag", products("\n  values: [!!bool 1]\n"), "invalid value: string \"1\", expected a boolean"},
        {"bad null tag", products("\n  values: !!null x\n"), "expected null"},
        {"bad float tag", products("\n  values: !!float x\n"), "invalid value: string \"x\", expected a float"},
        {"map key", products("\n  values: {? [a] : 1}\n"), "invalid type: sequence, expected a string"},
    };
    // Matching a part of the message lets some rows fix the path and others only the reason.
    for (const auto& c : yaml_cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;
    // JSON numbers keep their type, so 42 is refused as an integer before any UUID parsing. These
    // messages carry no path and are compared whole.
    const ErrorCase json_cases[] = {
        {"list null", with_json("products", R"({"bundles_to_install":null})"), "invalid type: unit value, expected a sequence"},
        {"id a number", with_json("products", R"({"bundles_to_install":[42]})"), "invalid type: integer `42`, expected a formatted UUID string"},
        {"id bad text", with_json("products", R"({"bundles_to_install":["x"]})"),
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 1"},
        {"array of three", with_json("products", "[[],null,null]"), "invalid length 3, expected fewer elements in array"},
        {"a text", with_json("products", R"("x")"), "invalid type: string \"x\", expected struct BundleInput"},
    };
    for (const auto& c : json_cases) EXPECT_EQ(json_error(c.text), c.message) << c.name;
}

TEST(Products, YamlValuesTree) {
    auto s = read_section("\n  values: {b: 1, a: 0x10, c: '007', d: .inf}\n");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // The dump lists keys in sorted order, so `a` comes before `b`. 0x10 becomes 16, the quoted
    // '007' stays text, and infinity has no JSON form and appears as null.
    EXPECT_EQ(s->values.dump(), R"({"a":16,"b":1,"c":"007","d":null})");

    // A leading zero does not mean octal, so 0123 stays text, while -0o10 is -8 and 0b11 is 3. A
    // repeated key keeps its last value here, unlike in `custom_values`, where it is an error.
    // Keys that are not text take their source text, `!!binary` content stays encoded, and an
    // alias becomes a full copy.
    struct Case {
        const char* yaml;
        const char* json;
    } cases[] = {
        {"[~, '', True, FALSE, 0123, -0o10, 0b11, 1e3, -.INF, .NaN, 2.5, yes, 10.0.0.1]",
         R"([null,"",true,false,"0123",-8,3,1000.0,null,null,2.5,"yes","10.0.0.1"])"},
        {"{a: 1, a: 2, 1: x, true: y, ~: z}", R"({"1":"x","a":2,"true":"y","~":"z"})"},
        {"[!!str 1, !!int '7', !!float 2, !!bool 'false', !!null '', !!binary aGk=]", R"(["1",7,2.0,false,null,"aGk="])"},
        {"\n    - \"x\\ny\"\n    - |\n      block\n    - >-\n      fol\n      ded", R"(["x\ny","block\n","fol ded"])"},
        {"{z: &anchor {k: [1]}, y: *anchor}", R"({"y":{"k":[1]},"z":{"k":[1]}})"},
        {"[18446744073709551615, -9223372036854775808]", "[18446744073709551615,-9223372036854775808]"},
        {"{}", "{}"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        auto v = read_section(std::string("\n  values: ") + c.yaml + "\n");
        ASSERT_TRUE(v.has_value()) << c.yaml << ": " << v.error().message();
        EXPECT_EQ(v->values.dump(), c.json) << c.yaml;
    }
}

TEST(Products, ValuesWrittenInByteOrderAndReadBack) {
    auto j = read_json_text(with_json("products", R"({"values":{"z":1.5,"a":[true,null,"t"],"B":{},"é":"x","_":[]}})"));
    ASSERT_TRUE(j.has_value()) << j.error().message();
    // Byte order puts `B` (0x42) before `_` (0x5F), `a` (0x61) and `z` (0x7A), with `é` last
    // because its UTF-8 form starts with 0xC3.
    EXPECT_EQ(j->products->values.dump(), R"({"B":{},"_":[],"a":[true,null,"t"],"z":1.5,"é":"x"})");
    auto json = config::write_config_json(*j).value();
    EXPECT_THAT(json, HasSubstr(R"("values":{"B":{},"_":[],"a":[true,null,"t"],"z":1.5,"é":"x"}})"));
    auto yaml = config::write_config_yaml(*j).value();
    EXPECT_THAT(yaml, HasSubstr("  values:\n    B: {}\n    _: []\n    a:\n    - true\n    - null\n    - t\n    z: 1.5\n    é: x\n"));
    EXPECT_EQ(config::read_config_yaml(yaml).value(), *j);
    EXPECT_EQ(read_json_text(json).value(), *j);

    // Texts that would read as other kinds are quoted, numbers keep their kind.
    config::Config c = config::default_config();
    c.products = config::BundleInput{{}, nlohmann::json::parse(R"({"s":["1","true","~","0x1",""],"n":[1,2.0,-3,1e300]})")};
    yaml = config::write_config_yaml(c).value();
    auto back = config::read_config_yaml(yaml).value();
    // Dumps are compared because nlohmann's `==` treats 2 and 2.0 as equal, while their dumps
    // differ.
    EXPECT_EQ(back.products->values.dump(), c.products->values.dump()) << yaml;
}
