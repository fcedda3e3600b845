/*
 * Checks how parse_bundle_catalogue reads the `secret-providers` and `value-providers` sections of
 * a catalogue. One test pins the exact error text with its path, line and column, two pin the
 * spellings that are accepted and the values they give, and the last writes providers to JSON and
 * YAML and reads them back. The small helpers wrap a few YAML lines into a whole document, so the
 * positions in the error texts depend on the lines they put in front.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/catalogue_fixture.h"
#include "doc/json.h"
#include "doc/yaml.h"
#include "executors/tasks/product/bundle.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using qv_test::catalogue_error;

namespace {

// A catalogue whose `secret-providers` entry `p` is the given lines (indented by four).
std::string secret_doc(const std::string& lines) { return "bundles: []\nsecret-providers:\n  p:\n" + lines; }
const char* const spec_keys = "      namespace: ns\n      name: s\n";

// Adds the `secret:` line itself, so callers pass only the keys beneath it. A parse error is
// handed on, which lets the caller print it beside the case name.
util::Result<SecretSpec> read_spec(const std::string& lines) {
    auto b = parse_bundle_catalogue(secret_doc("    secret:\n" + lines));
    if (!b) return std::unexpected(b.error());
    return b->secret_providers.at("p").secret;
}

}  // namespace

// Positions count from 1 and point at the offending value: in "      type: Opaque" six spaces and
// "type: " take twelve columns, so the value is at column 13. An entry left empty is read as a
// struct with no fields and misses its first one, with the position just after the colon, whereas
// an explicit ~ is a wrong type. Of several missing fields, the first in the order namespace,
// name, type is reported. A repeated field is reported at its second key.
TEST(ProviderDeclarations, SecretReadingErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"entry with no value", secret_doc(""), "secret-providers.p: missing field `secret` at line 3 column 5"},
        {"entry null", secret_doc("    ~\n"),
         "secret-providers.p: invalid type: unit value, expected struct SecretProviderConfig at line 4 column 5"},
        {"secret with no value", secret_doc("    secret:\n"), "secret-providers.p.secret: missing field `namespace` at line 4 column 12"},
        {"secret a list", secret_doc("    secret: [a]\n"),
         "secret-providers.p.secret: invalid type: sequence, expected struct SecretSpec at line 4 column 13"},
        {"name and type missing", secret_doc("    secret: {namespace: ns}\n"), "secret-providers.p.secret: missing field `name` at line 4 column 13"},
        {"type missing", secret_doc("    secret: {namespace: ns, name: s}\n"),
         "secret-providers.p.secret: missing field `type` at line 4 column 13"},
        {"Opaque", secret_doc(std::string("    secret:\n") + spec_keys + "      type: Opaque\n"),
         "secret-providers.p.secret.type: unknown variant `Opaque`, expected one of `opaque`, `tls`, `dockerconfigjson` at line 7 column 13"},
        {"unknown tag", secret_doc(std::string("    secret:\n") + spec_keys + "      type: !basic-auth\n"),
         "secret-providers.p.secret.type: unknown variant `basic-auth`, expected one of `opaque`, `tls`, `dockerconfigjson` at line 7 column 13"},
        {"tag with a value", secret_doc(std::string("    secret:\n") + spec_keys + "      type: !tls yes\n"),
         "secret-providers.p.secret.type: invalid value: string \"yes\", expected null at line 7 column 13"},
        {"annotations null", secret_doc(std::string("    secret:\n") + spec_keys + "      type: tls\n      annotations: ~\n"),
         "secret-providers.p.secret.annotations: invalid type: unit value, expected a map at line 8 column 20"},
        {"labels twice", secret_doc(std::string("    secret:\n") + spec_keys + "      type: tls\n      labels: {a: b}\n      labels: {c: d}\n"),
         "secret-providers.p.secret: duplicate field `labels` at line 9 column 7"},
        {"label value a list", secret_doc(std::string("    secret:\n") + spec_keys + "      type: tls\n      labels: {a: [b]}\n"),
         "secret-providers.p.secret.labels.a: invalid type: sequence, expected a string at line 8 column 19"},
        {"mapping a text", secret_doc(std::string("    secret:\n") + spec_keys + "      type: tls\n      mapping: x\n"),
         "secret-providers.p.secret.mapping: invalid type: string \"x\", expected a map at line 8 column 16"},
        {"value provider a list", "bundles: []\nvalue-providers:\n  cluster-issuer: [a]\n",
         "value-providers.cluster-issuer: invalid type: sequence, expected struct ValueProviderConfig at line 3 column 19"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(catalogue_error(c.text), c.message) << c.name;
}

// The expected values list namespace, name, type, mapping, annotations and labels. The {} in the
// mapping place means unset, not an empty map, and null, ~ and an empty value all read as unset.
// Annotations may be left empty as well, though an explicit ~ there is an error. Scalars keep
// their written text: 1.10 does not become 1.1 and 007 keeps its zeros. Within labels a repeated
// key is allowed, so b ends as "2.0", unlike a repeated `labels` field.
TEST(ProviderDeclarations, SecretSpecForms) {
    struct Case {
        const char* name;
        std::string lines;
        SecretSpec expected;
    } cases[] = {
        {"plain type", std::string(spec_keys) + "      type: tls\n", {"ns", "s", SecretType::tls, {}, {}, {}}},
        {"tag on an empty value", std::string(spec_keys) + "      type: !tls\n", {"ns", "s", SecretType::tls, {}, {}, {}}},
        {"tag on null", std::string(spec_keys) + "      type: !opaque ~\n", {"ns", "s", SecretType::opaque, {}, {}, {}}},
        {"quoted type", std::string(spec_keys) + "      type: 'dockerconfigjson'\n",
         {"ns", "s", SecretType::dockerconfigjson, {}, {}, {}}},
        {"mapping null", std::string(spec_keys) + "      type: tls\n      mapping: null\n", {"ns", "s", SecretType::tls, {}, {}, {}}},
        {"mapping ~", std::string(spec_keys) + "      type: tls\n      mapping: ~\n", {"ns", "s", SecretType::tls, {}, {}, {}}},
        {"mapping empty", std::string(spec_keys) + "      type: tls\n      mapping:\n", {"ns", "s", SecretType::tls, {}, {}, {}}},
        {"annotations empty, undeclared key ignored", std::string(spec_keys) + "      type: tls\n      annotations:\n      immutable: true\n",
         {"ns", "s", SecretType::tls, {}, {}, {}}},
        {"later label wins, keys are texts",
         std::string(spec_keys) + "      type: opaque\n      labels: {b: 1, a: x, b: 2.0, 3: ~}\n",
         {"ns", "s", SecretType::opaque, {}, {}, {{"3", "~"}, {"a", "x"}, {"b", "2.0"}}}},
        {"numbers as texts", "      namespace: 1.10\n      name: 007\n      type: opaque\n      mapping: {port: data.port}\n",
         {"1.10", "007", SecretType::opaque, TextMap{{"port", "data.port"}}, {}, {}}},
    };
    for (const auto& c : cases) {
        auto spec = read_spec(c.lines);
        // Has to be an ASSERT, because the next line dereferences the result. A failure here ends
        // the test and skips the rows that follow.
        ASSERT_TRUE(spec.has_value()) << c.name << ": " << spec.error().message();
        EXPECT_EQ(*spec, c.expected) << c.name;
    }
}

// An empty value, {} and {mapping: ~} all leave the mapping unset. The id my-values is not built
// in, yet parsing accepts it; refusing unknown ids is left to validate_product_config. When a
// target is repeated within a mapping, the later expression wins.
TEST(ProviderDeclarations, ValueProviderForms) {
    auto b = parse_bundle_catalogue(
        "bundles: []\n"
        "value-providers:\n"
        "  cluster-issuer:\n"
        "  platform-core: {}\n"
        "  installed-modules: {mapping: ~}\n"
        "  my-values:\n"
        "    mapping: {a.b: data.x, a.b: data.y}\n");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    std::vector<std::string> ids;
    for (const auto& [id, _] : b->value_providers) ids.push_back(id);
    // Iteration follows key order, not document order: installed-modules comes before
    // platform-core although it was written after it.
    EXPECT_THAT(ids, ::testing::ElementsAre("cluster-issuer", "installed-modules", "my-values", "platform-core"));
    EXPECT_EQ(b->value_providers.at("cluster-issuer").mapping, std::nullopt);
    EXPECT_EQ(b->value_providers.at("platform-core").mapping, std::nullopt);
    EXPECT_EQ(b->value_providers.at("installed-modules").mapping, std::nullopt);
    EXPECT_EQ(b->value_providers.at("my-values").mapping, (TextMap{{"a.b", "data.y"}}));
}

TEST(ProviderDeclarations, WrittenFormsReadBack) {
    auto b = parse_bundle_catalogue(
        "bundles: []\n"
        "secret-providers:\n"
        "  cluster-issuer-manual-tls:\n"
        "    secret: {namespace: ingress, name: tls, type: tls, annotations: {x: '1'}, labels: {a: b}}\n"
        "  platform-core-smtp:\n"
        "    secret: {namespace: p, name: smtp, type: opaque, mapping: {use-ssl: string(data.useSsl)}}\n"
        "value-providers:\n"
        "  cluster-issuer:\n"
        "  installed-modules: {mapping: {modules: data.installedModules}}\n");
    ASSERT_TRUE(b.has_value()) << b.error().message();

    // The two writer functions produce single provider entries, so the surrounding document is put
    // together here, including the empty `bundles` list that the source has.
    nlohmann::json image = {{"bundles", nlohmann::json::array()}};
    for (const auto& [id, p] : b->secret_providers) image["secret-providers"][id] = secret_provider_to_json(p);
    for (const auto& [id, p] : b->value_providers) image["value-providers"][id] = value_provider_to_json(p);
    // nlohmann::json sorts object keys by default, so the dumped text is stable. An unset mapping
    // is written out as null, which the parser reads as unset again; the round trip relies on
    // that.
    EXPECT_EQ(image["secret-providers"]["cluster-issuer-manual-tls"].dump(),
              R"({"secret":{"annotations":{"x":"1"},"labels":{"a":"b"},"mapping":null,"name":"tls","namespace":"ingress","type":"tls"}})");
    EXPECT_EQ(image["value-providers"]["cluster-issuer"].dump(), R"({"mapping":null})");

    auto text = doc::yaml::emit(*doc::json::to_value(image));
    ASSERT_TRUE(text.has_value());
    auto back = parse_bundle_catalogue(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;
    // Compares the whole catalogue, so a provider field lost by a writer or by the parser shows up
    // here along with the YAML that was emitted.
    EXPECT_EQ(*back, *b) << *text;
}
