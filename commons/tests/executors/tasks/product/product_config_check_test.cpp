/*
 * Checks what validate_product_config reports for a bundle catalogue, a configuration and registry
 * overrides. Catalogues come from a fixture file or from YAML written in the test, configurations
 * are built in code, and `outcome` flattens the returned problems into one text. Comparing that
 * text pins the order of the problems as well as their content, so moving one check before another
 * breaks these tests. The last test covers collect_charts, the walk that gathers the charts of a
 * module and its children.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "executors/tasks/product/product_config_check.h"
#include "support/catalogue_fixture.h"
#include "support/tls_files.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using E = config::ConfigValidationError;

namespace {

// A value-returning function cannot use the ASSERT macros, so a failed parse is recorded with
// EXPECT_TRUE and an empty Bundle is returned. The test then carries on and may show a second,
// follow-on mismatch; the parse message is the one to read first.
Bundle fixture_catalogue() {
    std::ifstream in(qv_test::fixture_catalogue_path());
    std::stringstream text;
    text << in.rdbuf();
    auto bundle = parse_bundle_catalogue(text.str());
    EXPECT_TRUE(bundle) << bundle.error().message();
    return bundle ? *bundle : Bundle{};
}

// Takes YAML written in the test, with the same fallback to an empty Bundle when it does not
// parse. Indentation inside the literals counts, since the adjacent strings join into one
// document.
Bundle catalogue(const std::string& text) {
    auto bundle = parse_bundle_catalogue(text);
    EXPECT_TRUE(bundle) << bundle.error().message();
    return bundle ? *bundle : Bundle{};
}

// Dereferences the parse result unchecked, so the literal has to be a well-formed UUID.
util::Uuid uuid(const char* text) { return *util::Uuid::parse(text); }

// A complete set of overrides, used by default so that MissedHarborConfig stays out of the tests
// that are not about the registry.
const config::RegistryOverrides registry{"registry.example.test", "robot", "secret"};

// The printed problems, one per line, or "success".
std::string outcome(const Bundle& bundle, const config::Config& cfg, const config::RegistryOverrides& overrides = registry) {
    auto result = validate_product_config(bundle, cfg, overrides);
    if (result) return "success";
    // An error result with no entries would print as an empty text, so that case gets its own
    // failure here.
    EXPECT_FALSE(result.error().empty());
    std::string out;
    // Every problem ends with a newline, the last one too, so expected texts need the trailing
    // "\n"; "success" has none.
    for (const auto& e : result.error()) out += e.to_string() + "\n";
    return out;
}

// The %s is a plain marker that undeclared_message replaces; the text does not go through printf.
const char* const undeclared =
    "references undeclared variable '%s' \u2014 only `data` is available (did you forget the `data.` prefix?)";

// Puts the name in place of the two characters "%s", so "y" gives "references undeclared variable
// 'y' ...". If the marker were dropped from the text, find would return npos and replace would
// throw std::out_of_range.
std::string undeclared_message(const std::string& name) {
    std::string m = undeclared;
    return m.replace(m.find("%s"), 2, name);
}

}  // namespace

TEST(ProductConfigCheck, FixtureCatalogueWithAPlainConfigurationPasses) {
    auto cfg = config::default_config();
    cfg.products = config::BundleInput{{uuid("10000000-0000-4000-8000-000000000004")}, nullptr};
    cfg.settings.global = config::GlobalApplicationValues{"apps.example.com"};
    EXPECT_EQ(outcome(fixture_catalogue(), cfg), "success");
}

// A blank registry host counts as no registry. Of the four selected ids, the two that start with 2
// are unknown, and 0b is reported before 0a because it was selected first; sorted output would
// swap them. The domain "localhost" is refused last.
TEST(ProductConfigCheck, RegistryFirstThenUnknownModulesInSelectionOrder) {
    auto cfg = config::default_config();
    cfg.products = config::BundleInput{{uuid("20000000-0000-4000-8000-00000000000b"), uuid("10000000-0000-4000-8000-000000000002"),
                                        uuid("20000000-0000-4000-8000-00000000000a"), uuid("10000000-0000-4000-8000-000000000003")},
                                       nullptr};
    cfg.settings.global = config::GlobalApplicationValues{"localhost"};
    EXPECT_EQ(outcome(fixture_catalogue(), cfg, config::RegistryOverrides{" ", std::nullopt, std::nullopt}),
              "MissedHarborConfig\n"
              "UnknownBundle(20000000-0000-4000-8000-00000000000b)\n"
              "UnknownBundle(20000000-0000-4000-8000-00000000000a)\n"
              "HostnameIsRequired\n");
}

// The two modules depend on each other, yet the cycle gives one line, named after a1, and not one
// per member. The selected id is not in this catalogue, so an UnknownBundle line would appear if
// the selection were still looked up after a cycle.
TEST(ProductConfigCheck, ACycleIsReportedAndSelectedIdsAreNotLookedUp) {
    auto cycle = catalogue(
        "bundles:\n"
        "  - {id: 00000000-0000-0000-0000-0000000000a1, name: a, version: '1', namespace: n, description: d,\n"
        "     dependencies: [00000000-0000-0000-0000-0000000000a2]}\n"
        "  - {id: 00000000-0000-0000-0000-0000000000a2, name: b, version: '1', namespace: n, description: d,\n"
        "     dependencies: [00000000-0000-0000-0000-0000000000a1]}\n");
    auto cfg = config::default_config();
    cfg.products = config::BundleInput{{uuid("20000000-0000-4000-8000-00000000000b")}, nullptr};
    EXPECT_EQ(outcome(cycle, cfg), "CircularBundleDependency(00000000-0000-0000-0000-0000000000a1)\n");
}

// A module that needs one of its own children holds no dependency cycle, yet cannot be
// deployed: the check refuses it as circular instead of letting the run find out.
TEST(ProductConfigCheck, AModuleThatNeedsItsOwnChildIsReportedAsCircular) {
    auto needs_child = catalogue(
        "bundles:\n"
        "  - {id: 00000000-0000-0000-0000-0000000000b1, name: a, version: '1', namespace: n, description: d,\n"
        "     dependencies: [00000000-0000-0000-0000-0000000000b2],\n"
        "     children: [{id: 00000000-0000-0000-0000-0000000000b2, name: b, version: '1', namespace: n,\n"
        "                 description: d}]}\n");
    auto cfg = config::default_config();
    // Only the parent b1 is selected. The error names that parent, not the child b2 on which it
    // depends.
    cfg.products = config::BundleInput{{uuid("00000000-0000-0000-0000-0000000000b1")}, nullptr};
    EXPECT_EQ(outcome(needs_child, cfg), "CircularBundleDependency(00000000-0000-0000-0000-0000000000b1)\n");
}

TEST(ProductConfigCheck, AdminAccountAndCertificateMethod) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::string dir = std::filesystem::temp_directory_path() / ("qv-product-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    qv_test::TlsFiles tls;
    const auto key = tls.key("tls.key", qv_test::TlsKey::ec);
    // Without this option copy_file would fail on files left behind by an earlier run that had the
    // same process id.
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(tls.certificate("tls.crt", key), dir + "/tls.crt", overwrite);
    std::filesystem::copy_file(key, dir + "/tls.key", overwrite);
    using Manual = config::CertManagerInput::Manual;

    auto cfg = config::default_config();
    // The port makes this value fail as a domain, which gives the HostnameIsRequired line.
    cfg.settings.global = config::GlobalApplicationValues{"example.com:8443"};
    // Two faults, an empty first name and a malformed address, which together add a single
    // InvalidConfiguration line.
    cfg.platform_core = config::PlatformCoreApplicationValues{std::nullopt, config::AdminUserValues{"admin", "", "Doe", "bad"}};
    // Neither path exists, so the certificate and the key add one line each. With the domain and
    // the admin account that makes 1 + 1 + 2 = 4 lines.
    cfg.cert_manager = config::CertManagerInput{Manual{dir + "/missing.crt", dir + "/missing.key"}};
    // Domain first; the admin findings are nested, so they give one InvalidConfiguration (never
    // SmtpInvalidEmail); then one per certificate field.
    EXPECT_EQ(outcome(Bundle{}, cfg), "HostnameIsRequired\nInvalidConfiguration\nInvalidConfiguration\nInvalidConfiguration\n");

    // Good values pass, the certificate files found.
    cfg.settings.global.reset();
    // A first name of one space passes where the empty one above failed: the value is not trimmed
    // before it is tested.
    cfg.platform_core->admin_user = config::AdminUserValues{"a", " ", "b", "a@example.com"};
    cfg.cert_manager = config::CertManagerInput{Manual{dir + "/tls.crt", dir + "/tls.key"}};
    EXPECT_EQ(outcome(Bundle{}, cfg), "success");

    // An e-mail address alone at fault; HTTP-01 without existing machines; a platform_core
    // without an admin account has nothing to check.
    cfg.platform_core->admin_user->email = "a@@";
    cfg.cert_manager = config::CertManagerInput{config::CertManagerInput::Http01{"ops@example.com"}};
    EXPECT_EQ(outcome(Bundle{}, cfg), "InvalidConfiguration\nInvalidConfiguration\n");
    cfg.platform_core->admin_user.reset();
    cfg.cert_manager.reset();
    EXPECT_EQ(outcome(Bundle{}, cfg), "success");
    // EXPECT macros do not end the test, so this cleanup is reached even after a mismatch.
    std::filesystem::remove_all(dir);
}

// Walks all the provider checks in one catalogue. The order is by kind of check first, then by
// chart or provider name within it: chart secret providers, secret mappings, chart value
// providers, value mappings, chart transforms. Charts come as first, nested, last, because the
// child module's chart follows its parent's and precedes the next module.
TEST(ProductConfigCheck, ProvidersAndTransformsInChartOrder) {
    // For secret providers a built-in id without a declaration is "missed", as harbor-pull-secret
    // is, while an id that is not built in is "unknown" even when declared, as my-secret is. Ids
    // are case-sensitive, so Harbor-pull-secret is unknown. platform-core-smtp is both built in
    // and declared and gives no line of that kind. Value providers differ: platform-core,
    // installed-modules and cluster-issuer are accepted here with no declaration.
    auto bundle = catalogue(
        "secret-providers:\n"
        "  my-secret: {secret: {namespace: n, name: s, type: opaque}}\n"
        "  platform-core-smtp: {secret: {namespace: n, name: smtp, type: opaque, mapping: {host: 'data.', port: data.port}}}\n"
        "value-providers:\n"
        "  b-empty: {mapping: {}}\n"
        "  a-bad: {mapping: {y: 'data.missing + other', x: installedModules}}\n"
        "  my-values: {}\n"
        "bundles:\n"
        "  - id: 00000000-0000-0000-0000-0000000000a1\n"
        "    name: top\n"
        "    version: '1'\n"
        "    namespace: n\n"
        "    description: d\n"
        "    charts:\n"
        "      - name: first\n"
        "        version: '1'\n"
        "        local: ./first\n"
        "        secret-providers: [harbor-pull-secret, my-secret, '', platform-core-smtp]\n"
        "        value-providers:\n"
        "          - id: my-values\n"
        "            transform: {app.x: other}\n"
        "          - id: ''\n"
        "    children:\n"
        "      - id: 00000000-0000-0000-0000-0000000000a2\n"
        "        name: child\n"
        "        version: '1'\n"
        "        namespace: n\n"
        "        description: d\n"
        "        charts:\n"
        "          - {name: nested, version: '1', local: ./nested, secret-providers: [cluster-issuer-dns01],\n"
        "             value-providers: [{id: platform-core, transform: {}}]}\n"
        "  - id: 00000000-0000-0000-0000-0000000000a3\n"
        "    name: second\n"
        "    version: '1'\n"
        "    namespace: n\n"
        "    description: d\n"
        "    charts:\n"
        "      - {name: last, version: '1', local: ./last, secret-providers: [Harbor-pull-secret],\n"
        "         value-providers: [installed-modules, {id: cluster-issuer, transform: {b: data.x, a: 'size(data) == 0 && y'}}]}\n");
    auto cfg = config::default_config();
    // A mapping yields one problem, for its first bad target in key order. In a-bad both targets
    // use an undeclared name, but x sorts before y, so `installedModules` is reported and `other`
    // is not. Members of `data` are not checked: data.missing and data.x raise nothing. The lone
    // 'data.' has five characters, so its syntax error is at column 6, the end of input.
    EXPECT_EQ(outcome(bundle, cfg),
              // chart secret providers: first, nested, last
              "MissedSecretProviderConfig(\"harbor-pull-secret\")\n"
              "UnknownSecretProvider(\"my-secret\")\n"
              "UnknownSecretProvider(\"\")\n"
              "MissedSecretProviderConfig(\"cluster-issuer-dns01\")\n"
              "UnknownSecretProvider(\"Harbor-pull-secret\")\n"
              // secret-provider mappings by name
              "InvalidProviderTransform { scope: \"secret-provider.platform-core-smtp\", target: Some(\"host\"), message: "
              "\"invalid CEL: syntax error at line 1, column 6: expected a field name after '.' but found end of input\" }\n"
              // chart value providers: only built-in ids count
              "UnknownValueProvider(\"my-values\")\n"
              "UnknownValueProvider(\"\")\n"
              // value-provider mappings by name
              "InvalidProviderTransform { scope: \"value-provider.a-bad\", target: Some(\"x\"), message: \"" +
                  undeclared_message("installedModules") +
                  "\" }\n"
                  "InvalidProviderTransform { scope: \"value-provider.b-empty\", target: None, message: \"must not be an "
                  "empty map\" }\n"
                  // chart transforms, scope by chart name whatever the provider
                  "InvalidProviderTransform { scope: \"chart.first.value-provider\", target: Some(\"app.x\"), message: \"" +
                  undeclared_message("other") +
                  "\" }\n"
                  "InvalidProviderTransform { scope: \"chart.nested.value-provider\", target: None, message: \"must not be "
                  "an empty map\" }\n"
                  "InvalidProviderTransform { scope: \"chart.last.value-provider\", target: Some(\"a\"), message: \"" +
                  undeclared_message("y") + "\" }\n");
}

TEST(CollectCharts, ModuleThenDescendantsDepthFirst) {
    auto bundle = fixture_catalogue();
    std::vector<const Chart*> charts;
    // Each call appends to the same vector. It holds pointers, not copies, so `bundle` has to stay
    // alive until the names have been read.
    for (const auto& m : bundle.bundles) collect_charts(m, charts);
    std::string names;
    for (const auto* c : charts) names += c->name + " ";
    EXPECT_EQ(names, "base-api base-ui export files ");
}
