/*
 * Checks the provider that lists system, installed and selected modules, in deploy order, as JSON
 * with id and name. Tests write a small YAML catalogue to a temporary directory or use the shared
 * fixture catalogue, point the catalogue environment variable at it, and set selection and
 * installed state on the context. The provider reads catalogue and context when provide is called,
 * so both must be in place before that call. Mappings are applied to the raw list, and failures
 * come back as error text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "executors/tasks/product/bundle.h"
#include "executors/tasks/product/value_provider/installed_modules.h"
#include "support/catalogue_fixture.h"
#include "support/env_guard.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using namespace installer_commons::executors::tasks::product::value_provider;

namespace {

// last must be exactly two hex digits to complete the final group of twelve; the parse result is
// dereferenced directly, so the text has to be valid.
util::Uuid uuid(const std::string& last) { return *util::Uuid::parse("00000000-0000-0000-0000-0000000000" + last); }

// extra is placed just before the closing brace, so it has to begin with a comma. The name is
// quoted so that one starting with [[ stays a string instead of opening a YAML list.
std::string entry(const std::string& last, const std::string& name, const std::string& extra = "") {
    return "  - {id: 00000000-0000-0000-0000-0000000000" + last + ", name: '" + name +
           "', version: '1', namespace: n, description: d" + extra + "}\n";
}

// A catalogue file named by INSTALLER_BUNDLE for the life of the fixture.
class InstalledModules : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("qv-installed-modules-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void use_catalogue(const std::string& text) {
        const auto path = dir_ / "catalogue.yaml";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a provider opens it. A second call overwrites the first catalogue.
        std::ofstream(path) << text;
        env_.set(bundle_env_var, path.string());
    }

    // The provided value as JSON text, or the error's text.
    std::string provided(const InstalledModulesProvider& provider) {
        auto value = provider.provide(context_);
        return value ? value->dump() : value.error().message();
    }

    void select(std::vector<util::Uuid> ids) { context_.config.products = config::BundleInput{std::move(ids), nullptr}; }

    std::filesystem::path dir_;
    qv_test::EnvGuard env_;
    // Lives through the provide calls of one test, so selection and installed state stay in force
    // until the test overwrites them.
    context::InstallContext context_ = context::new_install_context(config::default_config(), "");
};

// a (system), b with child b1, c depending on d, d, e; and a name holding a placeholder.
const std::string catalogue = "bundles:\n" + entry("a1", "A", ", system: true") +
                              entry("b0", "B", ", children: [{id: 00000000-0000-0000-0000-0000000000b1, name: B1, "
                                               "version: '1', namespace: n, description: d}]") +
                              entry("c0", "C", ", dependencies: [00000000-0000-0000-0000-0000000000d0]") +
                              entry("d0", "D") + entry("e0", "[[ values.global.hostname ]] E");

}  // namespace

TEST_F(InstalledModules, ListInDeployOrder) {
    use_catalogue(catalogue);
    const InstalledModulesProvider provider;
    EXPECT_EQ(provider.transform(), std::nullopt);
    const auto item = [](const char* last, const char* name) {
        return std::string(R"({"id":"00000000-0000-0000-0000-0000000000)") + last + R"(","name":")" + name + "\"}";
    };

    EXPECT_EQ(provided(provider), "{\"installedModules\":[" + item("a1", "A") + "]}")
        << "a system module without installed or selected ones";

    // Selected in reverse catalogue order, an unknown id among them; the installed c is also
    // selected. Dependencies come first, a child after its parent, each module once.
    select({uuid("e0"), uuid("ff"), uuid("b1"), uuid("c0")});
    context_.state.installed_modules = {uuid("c0")};
    // Only the child b1 was selected, yet its parent b0 is listed too. d0 enters as a dependency
    // of c0, the unknown ff is dropped, and the placeholder in the last name is passed on
    // unexpanded.
    EXPECT_EQ(provided(provider), "{\"installedModules\":[" + item("a1", "A") + "," + item("b0", "B") + "," +
                                      item("b1", "B1") + "," + item("d0", "D") + "," + item("c0", "C") + "," +
                                      item("e0", "[[ values.global.hostname ]] E") + "]}");

    // Installed modules stay listed once the selection moves on.
    select({});
    context_.state.installed_modules = {uuid("d0")};
    // Dependencies are followed one way: d0 does not bring in c0, which depends on it.
    EXPECT_EQ(provided(provider), "{\"installedModules\":[" + item("a1", "A") + "," + item("d0", "D") + "]}");
}

TEST_F(InstalledModules, NothingToListAndNoCache) {
    use_catalogue("bundles:\n" + entry("b0", "B"));
    const InstalledModulesProvider provider;
    // With nothing to list the value is an empty array, not null or a missing member.
    EXPECT_EQ(provided(provider), R"({"installedModules":[]})");
    // Nothing is cached: the next call reads the changed catalogue.
    use_catalogue("bundles:\n" + entry("b0", "B", ", system: true"));
    EXPECT_EQ(provided(provider), R"({"installedModules":[{"id":"00000000-0000-0000-0000-0000000000b0","name":"B"}]})");
}

TEST_F(InstalledModules, Mappings) {
    use_catalogue(catalogue);
    select({uuid("d0")});
    // The raw list has two entries, the system module a1 and the selected d0, hence the count of
    // 2. A target of installedModules.count meets a list where it needs an object, so the list is
    // replaced by an object holding only count.
    const struct {
        const char* what;
        TransformMap mapping;
        const char* expected;
    } cases[] = {
        {"empty mapping leaves the list", {},
         R"({"installedModules":[{"id":"00000000-0000-0000-0000-0000000000a1","name":"A"},)"
         R"({"id":"00000000-0000-0000-0000-0000000000d0","name":"D"}]})"},
        {"a new target beside the list", {{"modules", "data.installedModules.map(m, m.name)"}},
         R"({"installedModules":[{"id":"00000000-0000-0000-0000-0000000000a1","name":"A"},)"
         R"({"id":"00000000-0000-0000-0000-0000000000d0","name":"D"}],"modules":["A","D"]})"},
        {"a target inside the list replaces it by a map", {{"installedModules.count", "size(data.installedModules)"}},
         R"({"installedModules":{"count":2}})"},
        {"expressions see the raw list", {{"installedModules", "0"}, {"n", "size(data.installedModules)"}},
         R"({"installedModules":0,"n":2})"},
        {"first failing entry ends provide", {{"a", "data."}, {"b", "data.nope"}},
         "invalid CEL expression 'data.': syntax error at line 1, column 6: expected a field name after '.' but found "
         "end of input"},
        {"evaluation error", {{"a", "data.nope"}}, "CEL expression 'data.nope' failed to evaluate: no such key: nope"},
    };
    for (const auto& c : cases) EXPECT_EQ(provided(InstalledModulesProvider(c.mapping)), c.expected) << c.what;
}

TEST_F(InstalledModules, FixtureDeclarationMapping) {
    const std::string path = qv_test::fixture_catalogue_path();
    env_.set(bundle_env_var, path);
    auto catalogue = load_bundle_catalogue(std::nullopt);
    ASSERT_TRUE(catalogue) << catalogue.error().message();
    select({*util::Uuid::parse("10000000-0000-4000-8000-000000000003")});
    // The declared mapping comes from the catalogue loaded above, and the provider then loads the
    // same file itself through the environment variable. at() throws if the catalogue declares no
    // such provider, which fails the test.
    const InstalledModulesProvider provider(catalogue->value_providers.at(installed_modules_provider_id).mapping);
    const std::string list = R"([{"id":"10000000-0000-4000-8000-000000000001","name":"Base"},)"
                             R"({"id":"10000000-0000-4000-8000-000000000003","name":"Files"}])";
    // The fixture's mapping copies the list under modules, so the same text is expected twice;
    // Base is listed though only Files was selected.
    EXPECT_EQ(provided(provider), R"({"installedModules":)" + list + R"(,"modules":)" + list + "}");
}

TEST_F(InstalledModules, Failures) {
    select({uuid("a1")});
    const std::string two_way = "bundles:\n" + entry("a1", "A", ", dependencies: [00000000-0000-0000-0000-0000000000b1]") +
                                entry("b1", "B", ", dependencies: [00000000-0000-0000-0000-0000000000a1]");
    // b1 has to follow a1 as its child and precede it as its dependency, so no order satisfies
    // both.
    const std::string own_child =
        "bundles:\n" + entry("a1", "A", ", dependencies: [00000000-0000-0000-0000-0000000000b1], children: "
                                        "[{id: 00000000-0000-0000-0000-0000000000b1, name: B, version: '1', "
                                        "namespace: n, description: d}]");
    const struct {
        const char* what;
        std::string catalogue;
        std::string expected;
    } cases[] = {
        {"dependency cycle", two_way, "circular bundle dependency involving 00000000-0000-0000-0000-0000000000a1"},
        {"depends on its own child", own_child,
         "circular bundle dependency involving 00000000-0000-0000-0000-0000000000a1"},
    };
    // A mapping is not reached: the raw values fail first.
    const InstalledModulesProvider provider(TransformMap{{"x", "1"}});
    for (const auto& c : cases) {
        use_catalogue(c.catalogue);
        EXPECT_EQ(provided(provider), c.expected) << c.what;
    }

    env_.set(bundle_env_var, (dir_ / "missing.yaml").string());
    // The catalogue is loaded directly first to get the reference error; the provider must hand on
    // an equal one without wrapping it in a message of its own.
    auto load = load_bundle_catalogue(std::nullopt);
    ASSERT_FALSE(load);
    auto value = provider.provide(context_);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error() == load.error()) << "the load error unchanged: " << value.error().chain();
}
