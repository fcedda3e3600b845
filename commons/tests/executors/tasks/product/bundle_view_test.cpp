/*
 * Checks that bundle_to_json writes modules in a form the catalogue reader accepts and reads back
 * unchanged. Catalogue text is parsed by read() and turned into JSON by bundle_to_json, and
 * through_view() carries that JSON on through a YAML text into a second parse. One test pins the
 * exact JSON text; others compare the modules before and after the round trip, including a
 * catalogue full of values whose kind is easily lost.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "doc/json.h"
#include "doc/yaml.h"
#include "executors/tasks/product/bundle_view.h"
#include "support/catalogue_fixture.h"
#include "support/deploy_example.h"
#include "support/env_guard.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;

namespace {

// A parse error is a non-fatal failure here, so the empty Bundle gives the caller something to go
// on with instead of reading a result that holds no value.
Bundle read(const std::string& text) {
    auto bundle = parse_bundle_catalogue(text);
    EXPECT_TRUE(bundle) << bundle.error().message();
    return bundle ? *bundle : Bundle{};
}

// A path that cannot be opened yields an empty text, which then fails in read().
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every member of every record kind, ids in the other accepted spellings.
const char* const full_module =
    "bundles:\n"
    "  - id: urn:uuid:0000000A-0000-4000-8000-0000000000AB\n"
    "    name: Full\n"
    "    version: 1.0\n"
    "    namespace: full\n"
    "    description: every member\n"
    "    system: true\n"
    "    forecast: 90\n"
    "    resources: {cpu: 2, memory: 1Gi, storage: 10Gi}\n"
    "    dependencies: ['{0000000A-0000-4000-8000-0000000000EF}']\n"
    "    charts:\n"
    "      - name: api\n"
    "        version: 1.2.3\n"
    "        repository: https://charts.example.test\n"
    "        values: {host: 'api.[[ values.global.hostname ]]', replicas: 2, ratio: 1.5}\n"
    "        secret-providers: [harbor-pull-secret]\n"
    "        value-providers:\n"
    "          - platform-core\n"
    "          - {id: installed-modules, transform: {app.installedBundles: data.installedModules}}\n"
    "        namespace: api-ns\n"
    "        timeout: 10m\n"
    "      - {name: ui, version: '2', uri: 'oci://registry.example.test/charts/ui'}\n"
    "    operators:\n"
    "      - {name: op, version: '1', namespace: ops, local: ./charts/op, values: {a: 1}}\n"
    "      - {name: kop, version: '1', namespace: ops, kubectl_yaml_path: /m/kop.yaml}\n"
    "      - {name: dl, version: '1', namespace: ops, kubectl_yaml_path: 'https://m.test/dl.yaml', kubectl_yaml_sha256: ab}\n"
    "    children:\n"
    "      - {id: 0000000a0000400080000000000000cd, name: Child, version: '1', namespace: full, description: c}\n";

// Texts and values that a careless writer would turn into other kinds on the way back.
const char* const awkward_values =
    "bundles:\n"
    "  - id: 00000000-0000-0000-0000-0000000000a1\n"
    "    name: '123'\n"
    "    version: '010'\n"
    "    namespace: 'true'\n"
    "    description: \"two\\nlines, a: colon, # a hash, and trailing blanks  \"\n"
    "    resources: {cpu: 0.5, memory: '2', storage: 1Ti}\n"
    "    forecast: 0\n"
    "    charts:\n"
    "      - name: '~'\n"
    "        version: 'null'\n"
    "        local: '- dash'\n"
    "        values:\n"
    "          texts: ['true', '1.0', '', '~', 'yes', '0x10', '[[ values.replicas ]]']\n"
    "          kinds: [1, 1.0, -7, 18446744073709551615, true, null, {}, []]\n"
    "          nested: {deeper: {list: [{a: b}]}}\n"
    "          'key: with colon': \u00e9t\u00e9\n"
    "        value-providers: [{id: cluster-issuer, transform: {}}]\n"
    "        timeout: '300'\n";

// The view written as YAML and read again as a catalogue, as the deployment renders it.
util::Result<Bundle> through_view(const Bundle& bundle) {
    // The view covers the module list alone, so it goes under the "bundles" key that the reader
    // requires. Values and provider declarations are not carried over; callers therefore compare
    // the bundles member rather than the whole Bundle.
    nlohmann::json image = {{"bundles", bundle_to_json(bundle.bundles)}};
    auto value = QV_TRY(doc::json::to_value(image));
    auto text = QV_TRY(doc::yaml::emit(value));
    return parse_bundle_catalogue(text);
}

}  // namespace

TEST(BundleView, MembersOfEveryRecord) {
    const Bundle b = read(full_module);
    // The text shows what parsing has normalised: ids come out in lower case with hyphens, the
    // number 2 for cpu becomes the text "2", and the repository URL gains a final slash. A chart's
    // absent namespace, timeout and values appear as null, while an absent transform and the
    // child's absent resources are left out. Keys are sorted because nlohmann::json keeps objects
    // in that order by default.
    EXPECT_EQ(bundle_to_json(b.bundles).dump(),
              R"([{"charts":[{"name":"api","namespace":"api-ns","repository":"https://charts.example.test/",)"
              R"("secret-providers":["harbor-pull-secret"],"timeout":"10m","value-providers":[{"id":"platform-core"},)"
              R"({"id":"installed-modules","transform":{"app.installedBundles":"data.installedModules"}}],)"
              R"("values":{"host":"api.[[ values.global.hostname ]]","ratio":1.5,"replicas":2},"version":"1.2.3"},)"
              R"({"name":"ui","namespace":null,"secret-providers":[],"timeout":null,)"
              R"("uri":"oci://registry.example.test/charts/ui","value-providers":[],"values":null,"version":"2"}],)"
              R"("children":[{"charts":[],"children":[],"dependencies":[],"description":"c","forecast":null,)"
              R"("id":"0000000a-0000-4000-8000-0000000000cd","name":"Child","namespace":"full","operators":[],)"
              R"("system":false,"version":"1"}],)"
              R"("dependencies":["0000000a-0000-4000-8000-0000000000ef"],"description":"every member","forecast":90,)"
              R"("id":"0000000a-0000-4000-8000-0000000000ab","name":"Full","namespace":"full",)"
              R"("operators":[{"local":"./charts/op","name":"op","namespace":"ops","values":{"a":1},"version":"1"},)"
              R"({"kubectl_yaml_path":"/m/kop.yaml","name":"kop","namespace":"ops","version":"1"},)"
              R"({"kubectl_yaml_path":"https://m.test/dl.yaml","kubectl_yaml_sha256":"ab","name":"dl","namespace":"ops",)"
              R"("version":"1"}],)"
              R"("resources":{"cpu":"2","memory":"1Gi","storage":"10Gi"},"system":true,"version":"1.0"}])");
    // No modules must give an empty list, since the reader refuses an explicit null for bundles.
    EXPECT_EQ(bundle_to_json({}).dump(), "[]");
}

TEST(BundleView, ModuleWithoutResourcesReadsBackWithTheDefault) {
    // The reader refuses an explicit empty quantity, so the view must not write one.
    const Bundle b = read(qv_test::module_doc(""));
    ASSERT_EQ(b.bundles.size(), 1u);
    EXPECT_EQ(b.bundles[0].resources, Resources{});
    // Leaving the member out is how the default is written: the second parse fills in Resources{}
    // again.
    EXPECT_FALSE(bundle_to_json(b.bundles)[0].contains("resources"));
    EXPECT_EQ(qv_test::catalogue_error(qv_test::module_doc("    resources: {cpu: '', memory: '', storage: ''}\n")),
              "bundles[0].resources.cpu: resources.cpu must not be empty at line 7 column 22")
        << "the form the view avoids";
    auto back = through_view(b);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->bundles, b.bundles);
}

// Kinds matter as much as values here. In the awkward catalogue the version '010' must stay a
// text, and 18446744073709551615, the largest unsigned 64-bit integer, must stay whole; written to
// YAML without care, either could come back as something else.
TEST(BundleView, ReadsBackEqual) {
    qv_test::EnvGuard env;
    // With the variable set, loading without an override would read the file it names, and the
    // first case would no longer cover the built-in text.
    env.unset(bundle_env_var);
    auto builtin = load_bundle_catalogue(std::nullopt);
    ASSERT_TRUE(builtin) << builtin.error().message();
    // An empty catalogue would pass the round trip below without proving anything.
    ASSERT_FALSE(builtin->bundles.empty());

    const struct {
        const char* what;
        Bundle catalogue;
    } cases[] = {
        {"built-in catalogue", *builtin},
        {"fixture catalogue", read(file_text(qv_test::fixture_catalogue_path()))},
        {"deploy example", read(qv_test::deploy_example::catalogue)},
        {"every member", read(full_module)},
        {"awkward values", read(awkward_values)},
    };
    for (const auto& c : cases) {
        auto back = through_view(c.catalogue);
        ASSERT_TRUE(back) << c.what << ": " << back.error().message();
        EXPECT_EQ(back->bundles, c.catalogue.bundles) << c.what;
        // Equal JSON values can still differ in kind (1 and 1.0 compare equal): the views must
        // match as text too.
        EXPECT_EQ(bundle_to_json(back->bundles).dump(), bundle_to_json(c.catalogue.bundles).dump()) << c.what;
    }
}

TEST(BundleView, PlaceholdersStandAsWritten) {
    const Bundle b = read(file_text(qv_test::fixture_catalogue_path()));
    // The view is taken without any rendering, so a placeholder passes through as plain text. The
    // name check goes three levels down, which shows that children of children are written too.
    const auto view = bundle_to_json(b.bundles);
    EXPECT_EQ(view[1]["charts"][0]["values"]["host"], "files.[[ values.global.hostname ]]");
    EXPECT_EQ(view[0]["children"][0]["children"][0]["name"], "Base Reports Export") << "nesting to the full depth";
}
