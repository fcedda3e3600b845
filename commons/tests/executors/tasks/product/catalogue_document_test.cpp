/*
 * Checks how catalogue text becomes a Bundle and where that text comes from.
 * parse_bundle_catalogue is run on the built-in text, on small documents and on broken ones whose
 * messages are compared word for word. load_bundle_catalogue is tested for its choice between an
 * override path, the environment variable and the built-in text, with TempDir supplying real files
 * and EnvGuard controlling the variable. Placeholders are expected to survive parsing as plain
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/catalogue_fixture.h"
#include "support/env_guard.h"
#include "executors/tasks/product/builtin_catalogue.h"
#include "doc/yaml.h"
#include "executors/tasks/product/bundle.h"

#include <functional>

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using qv_test::catalogue_error;

namespace {

// Sets (or, with a null value, unsets) one environment variable for the life of the guard.
struct EnvGuard {
    // Null and "" differ: null removes the variable, while "" sets it, and the loader takes an
    // empty setting as a path.
    EnvGuard(const char* name, const char* value) {
        if (value) env.set(name, value);
        else env.unset(name);
    }
    qv_test::EnvGuard env;
};

// Owns a fresh directory and removes it with its contents on destruction, so files made through
// write() last only as long as the object.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string; the path
        // is taken from what it returns.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-catalogue-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    // Overwrites an existing file of that name. The stream is a temporary that closes at the end
    // of its statement, so the content is written out before the path is returned. Binary mode
    // keeps the bytes as given, which the case with invalid UTF-8 relies on.
    std::string write(const std::string& name, const std::string& text) const {
        auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

const char* const one_module =
    "bundles:\n  - {id: 00000000-0000-0000-0000-0000000000b2, name: From, version: '1', namespace: n, description: d}\n";

// Folds success and failure into one text so that a table can hold either: a module name, or
// "error: " and the message.
std::string first_module_name(const util::Result<Bundle>& b) {
    if (!b) return "error: " + b.error().message();
    if (b->bundles.empty()) return "<no modules>";
    return b->bundles[0].name;
}

}  // namespace

// The counts of modules, system modules and value providers are exact, so a change to the built-in
// catalogue may need a change here; the chart count is a lower bound and leaves room for more.
TEST(BuiltinCatalogue, LoadsWithEveryModuleChartAndProvider) {
    auto bundle = parse_bundle_catalogue(builtin_catalogue_text());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();

    ASSERT_EQ(bundle->bundles.size(), 9u);
    std::set<util::Uuid> ids;
    int system_modules = 0;
    std::size_t charts = 0;
    for (const auto& m : bundle->bundles) {
        SCOPED_TRACE(m.name);
        // insert() gives false in second when the id was already there.
        EXPECT_TRUE(ids.insert(m.id).second) << "id given twice: " << m.id.to_string();
        EXPECT_FALSE(m.version.empty());
        EXPECT_FALSE(m.namespace_.empty());
        EXPECT_FALSE(m.description.empty());
        EXPECT_FALSE(m.resources.cpu.empty());
        EXPECT_FALSE(m.resources.memory.empty());
        EXPECT_FALSE(m.resources.storage.empty());
        // With no children allowed, the ids collected from the top level are the complete set that
        // dependencies are checked against below.
        EXPECT_TRUE(m.children.empty());
        EXPECT_TRUE(m.operators.empty());
        // A system module must carry a forecast; for other modules its absence is accepted.
        if (m.system) {
            ++system_modules;
            EXPECT_TRUE(m.forecast.has_value());
        }
        EXPECT_FALSE(m.charts.empty());
        for (const auto& chart : m.charts) {
            ++charts;
            // get_if gives null when the chart holds another kind of location, and the assertion
            // stops the test before the pointer is used.
            const auto* uri = std::get_if<ChartLocation::Uri>(&chart.location.value);
            ASSERT_NE(uri, nullptr) << chart.name;
            EXPECT_EQ(uri->url.scheme(), "oci") << chart.name;
            EXPECT_EQ(uri->url.host(), "registry.quorvane.io") << chart.name;
            for (const auto& ref : chart.value_providers)
                EXPECT_THAT(builtin_value_provider_ids, ::testing::Contains(ref.id)) << chart.name;
            // A value provider need only be a built-in one, whereas a secret provider must also be
            // declared in the catalogue itself.
            for (const auto& name : chart.secret_providers) {
                EXPECT_THAT(builtin_secret_provider_ids, ::testing::Contains(name)) << chart.name;
                EXPECT_TRUE(bundle->secret_providers.contains(name)) << chart.name << " names undeclared " << name;
            }
        }
        // Dependencies name modules of the catalogue (checked once all ids are known below).
    }
    // Needs its own pass, since a module may depend on one that is listed after it.
    for (const auto& m : bundle->bundles)
        for (const auto& dep : m.dependencies) EXPECT_TRUE(ids.contains(dep)) << m.name << " -> " << dep.to_string();
    EXPECT_EQ(system_modules, 1);
    EXPECT_GE(charts, 20u);

    // operator[] on a missing member adds a null, which is unequal to "", so this also proves that
    // the member is there.
    EXPECT_EQ(bundle->values["global"]["hostname"], "");
    std::vector<std::string> secret_ids;
    for (const auto& [id, _] : bundle->secret_providers) secret_ids.push_back(id);
    // ElementsAre fixes the order as well as the names; here the ids come out sorted.
    EXPECT_THAT(secret_ids, ::testing::ElementsAre("cluster-issuer-dns01", "cluster-issuer-manual-tls",
                                                   "harbor-pull-secret", "platform-core-smtp"));
    ASSERT_EQ(bundle->value_providers.size(), 1u);
    EXPECT_EQ(bundle->value_providers.at("cluster-issuer"), ValueProviderConfig{});

    // Placeholders stay as written, inside their texts.
    const auto& identity = bundle->bundles[0].charts;
    // Searched by name, so the chart may move within the first module but not to another one.
    auto it = std::find_if(identity.begin(), identity.end(), [](const Chart& c) { return c.name == "qv-identity"; });
    ASSERT_NE(it, identity.end());
    EXPECT_EQ((*it->values)["ingress"]["host"], "auth.[[ values.global.hostname ]]");
}

// The rendering fills placeholders in the written text; one outside quotes would change the
// kind of the scalar it sits in ("[[ x ]]" unquoted is a YAML flow sequence).
TEST(BuiltinCatalogue, PlaceholdersSitInQuotedTexts) {
    auto root = doc::yaml::parse(builtin_catalogue_text());
    // Both the result and the pointer inside it are checked, because walk(**root) goes through the
    // two of them.
    ASSERT_TRUE(root.has_value() && *root);
    std::size_t quoted = 0;
    std::vector<std::string> unquoted;
    // A std::function, because the lambda has to call itself by name. It visits list items as well
    // as the keys and values of mappings, so a placeholder inside a key is found too.
    std::function<void(const doc::yaml::Node&)> walk = [&](const doc::yaml::Node& n) {
        // Unquoted texts are collected rather than counted, so that a failure shows which ones
        // they are.
        if (n.is_scalar() && n.text.find("[[") != std::string::npos) {
            if (n.style == doc::yaml::Style::DoubleQuoted || n.style == doc::yaml::Style::SingleQuoted) ++quoted;
            else unquoted.push_back(n.text);
        }
        for (const auto& item : n.items) walk(*item);
        for (const auto& [k, v] : n.entries) walk(*k), walk(*v);
    };
    walk(**root);
    EXPECT_THAT(unquoted, ::testing::IsEmpty());
    // Without a minimum, a walk that found no placeholders would pass the check above.
    EXPECT_GE(quoted, 20u);
}

TEST(BuiltinCatalogue, IsWhatLoadingWithoutSourcesGives) {
    // A value left in the variable, even an empty one, would be taken as a path and hide the
    // built-in text.
    EnvGuard env(bundle_env_var, nullptr);
    auto loaded = load_bundle_catalogue(std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, *parse_bundle_catalogue(builtin_catalogue_text()));
}

// A source is chosen by being given, not by being readable: the override first, then the variable,
// then the built-in text. A missing override file is therefore an error even beside a readable
// environment file, and an empty string counts as a path that does not exist.
TEST(CatalogueLoading, SourceTable) {
    TempDir dir;
    const std::string override_file = dir.write("override.yaml", std::string(one_module));
    // The same module under another name, so the name in the result tells which file was read.
    const std::string env_file = dir.write("env.yaml", std::regex_replace(std::string(one_module), std::regex("From"), "Env"));
    const std::string missing = dir.path("missing.yaml");
    // 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is invalid.
    const std::string not_utf8 = dir.write("latin1.yaml", "bundles: []\nvalues: {name: \"caf\xe9\"}\n");
    const std::string empty = dir.write("empty.yaml", "");

    struct Case {
        const char* name;
        std::optional<std::string> override_path;
        std::optional<std::string> env;
        std::string expected;  // first module's name, or "error: " and the message
    } cases[] = {
        {"override beats the environment", override_file, env_file, "From"},
        {"environment alone", std::nullopt, env_file, "Env"},
        {"no source: built-in text", std::nullopt, std::nullopt, "Quorvane Core"},
        {"missing override file, readable environment file", missing, env_file, "error: No such file or directory"},
        {"missing environment file", std::nullopt, missing, "error: No such file or directory"},
        {"empty environment value is a path", std::nullopt, std::string(), "error: No such file or directory"},
        {"empty override is a path", std::string(), env_file, "error: No such file or directory"},
        {"a directory", dir.path(""), std::nullopt, "error: Is a directory"},
        {"not UTF-8", not_utf8, std::nullopt, "error: stream did not contain valid UTF-8"},
        {"empty file", empty, std::nullopt, "error: EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        // Sets or clears the variable for each case, so no row depends on the one before it.
        EnvGuard env(bundle_env_var, c.env ? c.env->c_str() : nullptr);
        EXPECT_EQ(first_module_name(load_bundle_catalogue(c.override_path)), c.expected) << c.name;
    }
}

TEST(CatalogueLoading, ReadsTheFileAgainOnEveryCall) {
    TempDir dir;
    const std::string file = dir.write("c.yaml", one_module);
    EnvGuard env(bundle_env_var, file.c_str());
    EXPECT_EQ(first_module_name(load_bundle_catalogue(std::nullopt)), "From");
    // Rewrites the file at the same path; a loader that remembered its first result would still
    // answer "From".
    dir.write("c.yaml", std::regex_replace(std::string(one_module), std::regex("From"), "Changed"));
    EXPECT_EQ(first_module_name(load_bundle_catalogue(std::nullopt)), "Changed");
    // Once the file is broken, the earlier good catalogue must not come back in its place.
    dir.write("c.yaml", "bundles: [");
    EXPECT_THAT(first_module_name(load_bundle_catalogue(std::nullopt)), ::testing::StartsWith("error: "));
}

// Follows the fixture from an override path into the parsed records, down to a module nested three
// levels deep.
TEST(CatalogueLoading, FixtureCatalogue) {
    auto bundle = load_bundle_catalogue(qv_test::fixture_catalogue_path());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    ASSERT_EQ(bundle->bundles.size(), 2u);
    const auto& base = bundle->bundles[0];
    EXPECT_TRUE(base.system);
    EXPECT_EQ(base.forecast, 60u);
    ASSERT_EQ(base.operators.size(), 2u);
    // get_if gives null if the operator holds the other deployment method, hence the assertion
    // before helm is used.
    const auto* helm = std::get_if<DeploymentMethod::Helm>(&base.operators[0].deployment_method.value);
    ASSERT_NE(helm, nullptr);
    EXPECT_EQ(helm->location.key(), "repository");
    EXPECT_EQ(helm->location.text(), "https://charts.example.test/stable");
    EXPECT_EQ(base.operators[0].values, nlohmann::json({{"watchAllNamespaces", true}}));
    const auto* kubectl = std::get_if<DeploymentMethod::Kubectl>(&base.operators[1].deployment_method.value);
    ASSERT_NE(kubectl, nullptr);
    EXPECT_EQ(kubectl->kubectl_yaml_path, "/opt/quorvane/manifests/queue-operator.yaml");
    EXPECT_EQ(base.charts[1].location, (ChartLocation{ChartLocation::Local{"./charts/base-ui"}}));
    EXPECT_EQ(base.charts[1].timeout, "2m");

    ASSERT_EQ(base.children.size(), 1u);
    const auto& reports = base.children[0];
    EXPECT_FALSE(reports.system);
    EXPECT_EQ(reports.resources, (Resources{"1", "512Mi", "1Gi"}));
    ASSERT_EQ(reports.dependencies.size(), 1u);
    // The child depends on a top-level module that is listed after its own parent; the reference
    // is held as an id.
    EXPECT_EQ(reports.dependencies[0], bundle->bundles[1].id);
    ASSERT_EQ(reports.children.size(), 1u);
    EXPECT_EQ(reports.children[0].name, "Base Reports Export");
    // Equals a default Resources, whereas its parent above has quantities of its own.
    EXPECT_EQ(reports.children[0].resources, Resources{});
    EXPECT_EQ(reports.children[0].charts[0].location.text(), "oci://registry.example.test/charts/export");

    const auto& files = bundle->bundles[1].charts[0];
    ASSERT_EQ(files.value_providers.size(), 1u);
    EXPECT_EQ(files.value_providers[0].transform, (TextMap{{"app.installedBundles", "data.installedModules"}}));
    EXPECT_EQ((*files.values)["host"], "files.[[ values.global.hostname ]]");

    EXPECT_EQ(bundle->secret_providers.at("harbor-pull-secret").secret.type, SecretType::dockerconfigjson);
    EXPECT_EQ(bundle->secret_providers.at("platform-core-smtp").secret.mapping,
              (TextMap{{"use-ssl", "string(data.useSsl)"}}));
    EXPECT_EQ(bundle->value_providers.at("installed-modules").mapping, (TextMap{{"modules", "data.installedModules"}}));
    EXPECT_EQ(bundle->value_providers.at("my-values"), ValueProviderConfig{});
    // Comparing the whole object also catches members that should not be there.
    EXPECT_EQ(bundle->values, nlohmann::json::parse(R"({"global":{"hostname":""},"replicas":2,"tiers":["gold","silver"]})"));
}

TEST(CatalogueDocument, ReadingErrors) {
    // The brackets start at column 13, so the reported column 139 is the 127th of them. With the
    // document mapping and the values mapping around it, that is the 129th level of nesting.
    const std::string deep = "bundles: []\nvalues: {x: " + std::string(130, '[') + std::string(130, ']') + "}\n";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"empty text", "", "EOF while parsing a value"},
        {"only a comment", "# nothing\n", "EOF while parsing a value"},
        {"two documents", "bundles: []\n---\nbundles: []\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"values without bundles", "values: {a: 1}\n", "missing field `bundles` at line 1 column 1"},
        {"bundles twice", "bundles: []\nbundles: []\n", "duplicate field `bundles` at line 2 column 1"},
        {"bundles null", "bundles: ~\n", "bundles: invalid type: unit value, expected a sequence at line 1 column 10"},
        {"document a list", "- a\n", "invalid type: sequence, expected struct Bundle at line 1 column 1"},
        {"document a text", "catalogue\n", "invalid type: string \"catalogue\", expected struct Bundle at line 1 column 1"},
        {"values null", "bundles: []\nvalues: ~\n", "values: invalid type: unit value, expected a map at line 2 column 9"},
        {"values a list", "bundles: []\nvalues: [1]\n", "values: invalid type: sequence, expected a map at line 2 column 9"},
        {"local tag in values", "bundles: []\nvalues:\n  a:\n    b: !secret x\n",
         "values.a.b: invalid type: enum, expected any valid JSON value at line 4 column 8"},
        {"secret providers null", "bundles: []\nsecret-providers: ~\n",
         "secret-providers: invalid type: unit value, expected a map at line 2 column 19"},
        {"nesting too deep", deep, "recursion limit exceeded at line 2 column 139"},
        {"broken YAML", "bundles: [\n", "while parsing a flow node, did not find expected node content at line 2 column 1"},
        {"module error path", qv_test::module_doc("    charts:\n      - {name: a, version: 1, uri: 'oci://r/a'}\n      - {name: b, version: 1, uri: 'oci://r/b'}\n      - {name: c, version: 1}\n"),
         "bundles[0].charts[2]: data did not match any variant of untagged enum ChartLocation at line 10 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalogue_error(c.text), c.message) << c.name;
}

// Nothing after the colon counts as an empty list or map, whereas the explicit ~ in the table
// above is refused. An undeclared key is passed over, even with a tagged value inside it.
TEST(CatalogueDocument, SmallValidDocuments) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t modules;
    } cases[] = {
        {"empty list", "bundles: []\n", 0},
        {"bundles with nothing after the colon", "bundles:\n", 0},
        {"undeclared key holding a list", "bundles: []\nextras: [1, {a: b}, !x y]\n", 0},
        {"empty maps", "bundles:\nvalues:\nsecret-providers:\nvalue-providers:\n", 0},
        {"one module", one_module, 1},
    };
    for (const auto& c : cases) {
        auto b = parse_bundle_catalogue(c.text);
        ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().message();
        EXPECT_EQ(b->bundles.size(), c.modules) << c.name;
        // Values that are absent or left blank must give an empty object, not null.
        EXPECT_EQ(b->values, nlohmann::json::object()) << c.name;
        EXPECT_TRUE(b->secret_providers.empty()) << c.name;
        EXPECT_TRUE(b->value_providers.empty()) << c.name;
    }
}

TEST(CatalogueDocument, FreeValues) {
    auto b = parse_bundle_catalogue(
        "bundles: []\n"
        "values:\n"
        "  zeta: 1\n"
        "  alpha: {b: 2, a: 1, b: 3}\n"
        "  1.0: key as written\n"
        "  kinds: [~, true, 010, 0x1F, 1e3, .5, '5', \"x\", 1.2.3, .inf, yes]\n"
        "  anchor: &base {host: \"[[ values.global.hostname ]]\"}\n"
        "  alias: *base\n"
        "  zeta: 2\n");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->values.dump(),
              R"({"1.0":"key as written","alias":{"host":"[[ values.global.hostname ]]"},)"
              R"("alpha":{"a":1,"b":3},"anchor":{"host":"[[ values.global.hostname ]]"},)"
              R"("kinds":[null,true,"010",31,1000.0,0.5,"5","x","1.2.3",null,"yes"],"zeta":2})");
}
