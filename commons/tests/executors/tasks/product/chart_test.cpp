#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/catalogue_fixture.h"
#include "executors/tasks/product/bundle.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using qv_test::catalogue_error;
using qv_test::chart_doc;
using qv_test::operator_doc;

namespace {

// Passes a parse error on unchanged, else copies the first chart out of the catalogue, which is
// local to this call. at() throws if there is no bundle or chart, so a wrong fixture fails the
// test.
util::Result<Chart> read_one_chart(const std::string& flow) {
    auto b = parse_bundle_catalogue(chart_doc(flow));
    if (!b) return std::unexpected(b.error());
    return b->bundles.at(0).charts.at(0);
}

util::Result<Operator> read_one_operator(const std::string& flow) {
    auto b = parse_bundle_catalogue(operator_doc(flow));
    if (!b) return std::unexpected(b.error());
    return b->bundles.at(0).operators.at(0);
}

std::string location_of(const util::Result<Chart>& c) {
    if (!c) return "error: " + c.error().message();
    return std::string(c->location.key()) + " " + c->location.text();
}

// The first word tells the two methods apart. The checksum is added only when one was kept, so a
// row without " sha256 " also checks that the field stayed unset.
std::string method_of(const util::Result<Operator>& o) {
    if (!o) return "error: " + o.error().message();
    if (const auto* k = std::get_if<DeploymentMethod::Kubectl>(&o->deployment_method.value))
        return "kubectl " + k->kubectl_yaml_path + (k->kubectl_yaml_sha256 ? " sha256 " + *k->kubectl_yaml_sha256 : "");
    const auto& loc = std::get<DeploymentMethod::Helm>(o->deployment_method.value).location;
    return "helm " + std::string(loc.key()) + " " + loc.text();
}

// When no variant fits, the error points at the start of the entry, not at the key that was turned
// down. This constant must stay above the next two, which are built from it at start-up.
const std::string chart_at = " at line 8 column 9";
const std::string no_location = "error: bundles[0].charts[0]: data did not match any variant of untagged enum ChartLocation" + chart_at;
const std::string no_method = "error: bundles[0].operators[0]: data did not match any variant of untagged enum DeploymentMethod" + chart_at;

}  // namespace

// The unquoted version 1.10 must stay as written; taken as a number it would become 1.1. Optional
// fields left out are nullopt, while lists left out are empty.
TEST(Charts, MinimalChart) {
    auto c = read_one_chart("{name: qv-drive, version: 1.10, uri: 'oci://registry.quorvane.io/platform/qv-drive'}");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->name, "qv-drive");
    EXPECT_EQ(c->version, "1.10");
    EXPECT_EQ(c->values, std::nullopt);
    EXPECT_TRUE(c->secret_providers.empty());
    EXPECT_TRUE(c->value_providers.empty());
    EXPECT_EQ(c->namespace_, std::nullopt);
    EXPECT_EQ(c->timeout, std::nullopt);
    EXPECT_EQ(location_of(c), "uri oci://registry.quorvane.io/platform/qv-drive");
}

// Repository goes before uri and uri before local, whatever their order in the text. An unusable
// candidate is passed over: charts/stable is no absolute URL, so the uri beside it wins, and the
// read fails only when no candidate is left. A repository given twice is passed over too, although
// a repeated name is an error.
TEST(Charts, LocationPrecedence) {
    struct Case {
        const char* name;
        std::string keys;  // location keys after name and version
        // A tag is not passed over: it fails the read even under an otherwise ignored key such as
        // extra. The column is the tag's own: !x stands 49 characters into the entry, and 9 + 49
        // gives 58. Behind "{a: [" it is 5 further on, at 63.
        std::string expected;
    } cases[] = {
        {"repository and uri", "repository: 'https://charts.example.test', uri: 'oci://r/c'", "repository https://charts.example.test/"},
        {"uri before repository in the text", "uri: 'oci://r/c', repository: 'https://charts.example.test'",
         "repository https://charts.example.test/"},
        {"bad repository gives way to uri", "repository: charts/stable, uri: 'oci://r/c'", "uri oci://r/c"},
        {"bad repository alone", "repository: charts/stable", no_location},
        {"repository twice gives way", "repository: 'https://a.test', repository: 'https://b.test', local: ./c", "local ./c"},
        {"uri over local", "local: ./chart, uri: 'oci://r/c'", "uri oci://r/c"},
        {"bad uri and local", "uri: 'https://', local: ./chart", "local ./chart"},
        {"local holding a plain number", "local: 2024", no_location},
        {"local holding a quoted number", "local: '2024'", "local 2024"},
        {"local holding null", "local: ~", no_location},
        {"local holding a list", "local: [a]", no_location},
        {"uri holding a boolean", "uri: true", no_location},
        {"misspelt key beside a valid one", "repo: x, uri: 'oci://r/c'", "uri oci://r/c"},
        {"key case counts", "URI: 'oci://r/c'", no_location},
        {"no location key", "", no_location},
        {"url normalised", "repository: 'HTTPS://Charts.Example.TEST:443/stable/../main'", "repository https://charts.example.test/main"},
        {"tag under a kept key", "uri: 'oci://r/c', extra: !x 1",
         "error: bundles[0].charts[0].extra: untagged and internally tagged enums do not support enum input at line 8 column 58"},
        {"tag deep under a kept key", "uri: 'oci://r/c', extra: {a: [!x 1]}",
         "error: bundles[0].charts[0].extra: untagged and internally tagged enums do not support enum input at line 8 column 63"},
    };
    // A location must be text in the YAML itself: local: 2024 is a number and does not fit, local:
    // '2024' does. A version is less strict and takes a plain 2024 as text.
    for (const auto& c : cases) {
        std::string flow = "{name: c, version: '1'" + (c.keys.empty() ? "" : ", " + c.keys) + "}";
        // A repository is compared in normalised form: lower-case scheme and host, no port 443 for
        // https, /stable/../main reduced to /main, and a slash after a bare host.
        EXPECT_EQ(location_of(read_one_chart(flow)), c.expected) << c.name;
    }
}

// Field errors come before the check for a location, so a map as version is reported although the
// location is missing too. An empty item counts as a mapping without fields, so it lacks a name
// instead of having the wrong type.
TEST(Charts, FieldRulesAndErrors) {
    struct Case {
        const char* name;
        std::string flow;
        // A missing field is placed at the start of its mapping, a repeated one at its second key,
        // a wrong type at the value. In "name twice" the second key is 10 characters into the
        // entry, so 9 + 10 gives column 19.
        std::string message;
    } cases[] = {
        {"a text", "qv-drive", "bundles[0].charts[0]: invalid type: string \"qv-drive\", expected struct Chart at line 8 column 9"},
        {"a list", "[a]", "bundles[0].charts[0]: invalid type: sequence, expected struct Chart at line 8 column 9"},
        {"empty item", "", "bundles[0].charts[0]: missing field `name` at line 8 column 8"},
        {"no version", "{name: c, uri: 'oci://r/c'}", "bundles[0].charts[0]: missing field `version` at line 8 column 9"},
        {"name twice", "{name: c, name: d, version: 1, uri: 'oci://r/c'}",
         "bundles[0].charts[0]: duplicate field `name` at line 8 column 19"},
        {"name a list", "{name: [c], version: 1, uri: 'oci://r/c'}",
         "bundles[0].charts[0].name: invalid type: sequence, expected a string at line 8 column 16"},
        {"field error before the missing location", "{name: c, version: {a: 1}}",
         "bundles[0].charts[0].version: invalid type: map, expected a string at line 8 column 28"},
        {"secret-providers null", "{name: c, version: 1, uri: 'oci://r/c', secret-providers: ~}",
         "bundles[0].charts[0].secret-providers: invalid type: unit value, expected a sequence at line 8 column 67"},
        {"secret-providers a text", "{name: c, version: 1, uri: 'oci://r/c', secret-providers: harbor-pull-secret}",
         "bundles[0].charts[0].secret-providers: invalid type: string \"harbor-pull-secret\", expected a sequence at line 8 column 67"},
        {"reference a number", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [7]}",
         "bundles[0].charts[0].value-providers[0]: invalid type: integer `7`, expected a value-provider id string or a `{ id, transform }` map at line 8 column 67"},
        {"reference a list", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [[a]]}",
         "bundles[0].charts[0].value-providers[0]: invalid type: sequence, expected a value-provider id string or a `{ id, transform }` map at line 8 column 67"},
        {"reference tagged", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [!p x]}",
         "bundles[0].charts[0].value-providers[0]: invalid type: enum, expected a value-provider id string or a `{ id, transform }` map at line 8 column 67"},
        {"reference with another key", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [{id: p, mapping: {}}]}",
         "bundles[0].charts[0].value-providers[0]: unknown field `mapping`, expected `id` or `transform` at line 8 column 75"},
        {"reference without id", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [{transform: {}}]}",
         "bundles[0].charts[0].value-providers[0]: missing field `id` at line 8 column 67"},
        {"transform null", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [{id: p, transform: ~}]}",
         "bundles[0].charts[0].value-providers[0].transform: invalid type: unit value, expected a map at line 8 column 86"},
        {"transform twice", "{name: c, version: 1, uri: 'oci://r/c', value-providers: [{id: p, transform: {}, transform: {}}]}",
         "bundles[0].charts[0].value-providers[0]: duplicate field `transform` at line 8 column 90"},
        {"namespace tagged null with a value", "{name: c, version: 1, uri: 'oci://r/c', namespace: !!null x}",
         "bundles[0].charts[0].namespace: invalid value: string \"x\", expected null at line 8 column 60"},
        {"values tagged", "{name: c, version: 1, uri: 'oci://r/c', values: {a: !b c}}",
         "bundles[0].charts[0].values.a: invalid type: enum, expected any valid JSON value at line 8 column 61"},
    };
    // A value-provider reference is a text or a map of id and transform. A plain 7 is refused,
    // though {id: 7} is accepted, and unlike the chart itself this map allows no other keys.
    for (const auto& c : cases) EXPECT_EQ(catalogue_error(chart_doc(c.flow)), c.message) << c.name;
}

TEST(Charts, OptionalFieldsAndReferences) {
    // Inside transform a repeated key is allowed and the last value wins, so a.b is y; repeating
    // transform itself is an error. A transform with nothing after it is an empty map, while an
    // explicit ~ is refused.
    auto c = read_one_chart(
        "{name: c, version: 2024, uri: 'oci://r/c', namespace: '', timeout: 10m, values: {b: 1, a: [x]},"
        " secret-providers: [harbor-pull-secret, 'platform-core-smtp'],"
        " value-providers: [platform-core, '7', {id: 7}, {id: installed-modules, transform: {a.b: x, a.b: y}}, {id: q, transform: }]}");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->version, "2024");
    // Empty text is a value of its own, distinct from the nullopt that a null gives below.
    EXPECT_EQ(c->namespace_, "");
    EXPECT_EQ(c->timeout, "10m");
    EXPECT_EQ(c->values->dump(), R"({"a":["x"],"b":1})");
    EXPECT_THAT(c->secret_providers, ::testing::ElementsAre("harbor-pull-secret", "platform-core-smtp"));
    EXPECT_THAT(c->value_providers,
                ::testing::ElementsAre(ValueProviderRef{"platform-core", std::nullopt}, ValueProviderRef{"7", std::nullopt},
                                       ValueProviderRef{"7", std::nullopt},
                                       ValueProviderRef{"installed-modules", TextMap{{"a.b", "y"}}},
                                       ValueProviderRef{"q", TextMap{}}));

    // Each plain spelling of null, and no value at all, leaves an optional field unset.
    // secret-providers stays blank in every round because a list accepts a blank but not an
    // explicit ~.
    for (const char* none : {"~", "null", "Null", "NULL", ""}) {
        auto n = read_one_chart(std::string("{name: c, version: 1, uri: 'oci://r/c', values: ") + none +
                                ", namespace: " + none + ", timeout: " + none + ", secret-providers: }");
        ASSERT_TRUE(n.has_value()) << none << ": " << n.error().message();
        EXPECT_EQ(n->values, std::nullopt) << none;
        EXPECT_EQ(n->namespace_, std::nullopt) << none;
        EXPECT_EQ(n->timeout, std::nullopt) << none;
        EXPECT_TRUE(n->secret_providers.empty()) << none;
    }
}

// A usable chart location wins over a manifest path. An unusable one is passed over, so
// repository: stable beside a kubectl path gives the manifest, and no_method appears only when
// neither is left.
TEST(Operators, DeploymentMethods) {
    const std::string keys = "name: pg, version: '1.2', namespace: operators";
    struct Case {
        const char* name;
        std::string more;
        // A checksum counts only beside a manifest. It is kept as written, so 12e4 does not become
        // 120000, and a list in its place is dropped without an error. The tag row counts as
        // before: !path is 68 characters into the entry, which gives column 77.
        std::string expected;
    } cases[] = {
        {"manifest", "kubectl_yaml_path: /opt/pg.yaml", "kubectl /opt/pg.yaml"},
        {"manifest with its checksum", "kubectl_yaml_path: 'https://x.test/pg.yaml', kubectl_yaml_sha256: AB12",
         "kubectl https://x.test/pg.yaml sha256 AB12"},
        {"a checksum that looks like a number stays as written", "kubectl_yaml_path: /opt/pg.yaml, kubectl_yaml_sha256: 12e4",
         "kubectl /opt/pg.yaml sha256 12e4"},
        {"a checksum that is a list is ignored", "kubectl_yaml_path: /opt/pg.yaml, kubectl_yaml_sha256: [a]",
         "kubectl /opt/pg.yaml"},
        {"a chart location ignores a checksum", "uri: 'oci://r/pg', kubectl_yaml_sha256: ab", "helm uri oci://r/pg"},
        {"chart by uri", "uri: 'oci://r/pg-operator'", "helm uri oci://r/pg-operator"},
        {"location beats manifest", "repository: 'https://charts.test', kubectl_yaml_path: /opt/pg.yaml",
         "helm repository https://charts.test/"},
        {"bad repository gives way to manifest", "repository: stable, kubectl_yaml_path: /opt/pg.yaml", "kubectl /opt/pg.yaml"},
        {"local chart", "local: ./operators/pg", "helm local ./operators/pg"},
        {"nothing", "", no_method},
        {"manifest path a boolean", "kubectl_yaml_path: true", no_method},
        {"manifest path twice", "kubectl_yaml_path: a, kubectl_yaml_path: b", no_method},
        {"bad repository alone", "repository: stable", no_method},
        {"tagged kept value", "kubectl_yaml_path: !path x",
         "error: bundles[0].operators[0].kubectl_yaml_path: untagged and internally tagged enums do not support enum input at line 8 column 77"},
    };
    for (const auto& c : cases) {
        std::string flow = "{" + keys + (c.more.empty() ? "" : ", " + c.more) + "}";
        EXPECT_EQ(method_of(read_one_operator(flow)), c.expected) << c.name;
    }
}

// Unlike a chart, an operator must have a namespace. The empty item lacks several required fields,
// yet only name is reported, because reading stops at the first missing one.
TEST(Operators, FieldRules) {
    struct Case {
        const char* name;
        std::string flow;
        std::string message;
    } cases[] = {
        {"no namespace", "{name: pg, version: 1, uri: 'oci://r/pg'}", "bundles[0].operators[0]: missing field `namespace` at line 8 column 9"},
        {"no name", "{version: 1, namespace: n, uri: 'oci://r/pg'}", "bundles[0].operators[0]: missing field `name` at line 8 column 9"},
        {"empty item", "", "bundles[0].operators[0]: missing field `name` at line 8 column 8"},
        {"a list", "[pg]", "bundles[0].operators[0]: invalid type: sequence, expected struct Operator at line 8 column 9"},
        {"namespace twice", "{name: pg, version: 1, namespace: a, namespace: b, uri: 'oci://r/pg'}",
         "bundles[0].operators[0]: duplicate field `namespace` at line 8 column 46"},
        {"version a map", "{name: pg, version: {}, namespace: a, uri: 'oci://r/pg'}",
         "bundles[0].operators[0].version: invalid type: map, expected a string at line 8 column 29"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalogue_error(operator_doc(c.flow)), c.message) << c.name;

    // The same mapping read as a chart needs no namespace.
    EXPECT_EQ(catalogue_error(chart_doc("{name: pg, version: 1, uri: 'oci://r/pg'}")), "<read fine>");
    // values is read with either deployment method: null leaves it unset beside a manifest, and a
    // map beside a chart is kept as JSON, with 2 still a number.
    auto op = read_one_operator("{name: pg, version: 1, namespace: n, kubectl_yaml_path: ./pg.yaml, values: ~}");
    ASSERT_TRUE(op.has_value()) << op.error().message();
    EXPECT_EQ(op->values, std::nullopt);
    op = read_one_operator("{name: pg, version: 1, namespace: n, uri: 'oci://r/pg', values: {replicas: 2}}");
    ASSERT_TRUE(op.has_value()) << op.error().message();
    EXPECT_EQ(op->values, nlohmann::json({{"replicas", 2}}));
}
