// The module commands: the quantity conversion, the module records of a catalogue, and the
// installed modules of the run state.
#include "commands/get_available_modules.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "support/env_guard.h"

namespace {

using namespace qv_ui_test;
using namespace installer_ui::commands;
namespace product = installer_commons::executors::tasks::product;
namespace util = installer_commons::util;

// cpu_cores returns a plain double and has no way to report an error, so text it cannot read
// counts as 0 cores. The m suffix divides by 1000 and combines with an exponent: "1e3m" is 1000
// thousandths, which is 1 core.
TEST(BundleResources, CpuCores) {
    const struct {
        std::string text;
        double cores;
    } cases[] = {
        {"43000m", 43}, {"100m", 0.1}, {"3", 3}, {" 500m ", 0.5}, {"", 0},      {"2k", 0},   {"abc", 0},
        {"1.5", 1.5},   {"+2", 2},     {"-1", -1}, {"1e3m", 1},   {"m", 0},     {"--1", 0},  {"0x10", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpu_cores(c.text), c.cores) << "'" << c.text << "'";
    EXPECT_TRUE(std::isinf(cpu_cores("inf")));
    // A number too large for a double becomes infinity instead of falling back to 0 like
    // unreadable text.
    EXPECT_TRUE(std::isinf(cpu_cores("1e999")));
}

// The byte count is divided by 1048576 and the rest is dropped, never rounded up: 1000M is
// 1000000000 bytes, or 953.67 MiB, and gives 953. Unreadable text gives 0 here, whereas a readable
// quantity outside the range is an error.
TEST(BundleResources, QuantitiesInWholeMebibytes) {
    const struct {
        std::string text;
        std::uint64_t mib;
    } cases[] = {
        {"116Gi", 118784}, {"768Mi", 768}, {"16.5Gi", 16896}, {"1000M", 953}, {"0Gi", 0}, {"abc", 0},
        {"", 0},           {"1Ei", 1099511627776}, {"1048576", 1}, {"1048575", 0}, {"1e6", 0}, {"2E6", 1},
        {"1.5Mi", 1},      {"0.5Ki", 0}, {"+1Gi", 1024}, {"1G", 953}, {"1Gib", 0}, {"Gi", 0}, {".5Gi", 512},
        {"1e-3", 0},       {"15.999999Ei", 17592184944904}, {"-0", 0},
        // Past the catalogue's decimal range in its integer part, but a byte count all the same.
        {"123456789012345678901234567890e-22", 11},
    };
    // The assertion has to come before the dereference, because a result that holds an error has
    // no value to read. The long row is 12345678.9 bytes once its exponent is applied, or 11.77
    // MiB, hence 11.
    for (const auto& c : cases) {
        auto mib = quantity_mib(c.text);
        ASSERT_TRUE(mib) << c.text << ": " << mib.error().chain();
        EXPECT_EQ(*mib, c.mib) << c.text;
    }
    // No byte value in the unsigned 64-bit range.
    for (std::string text : {"16Ei", "17Ei", "18446744073709551616", "-1Gi", "500m", "1u", "3n", "1e40"}) {
        // 16Ei is exactly 2^64, one more than the largest allowed count. The small values 500m, 1u
        // and 3n fail as well, although 1e-3 gives 0 in the table above, so a fraction alone is
        // not what gets a quantity refused.
        auto mib = quantity_mib(text);
        ASSERT_FALSE(mib) << text;
        EXPECT_EQ(mib.error().chain(), "the quantity `" + text + "` has no byte value in the unsigned 64-bit range");
    }
    EXPECT_EQ(*quantity_mib("18446744073709551615"), 17592186044415u);  // 2^64 - 1 bytes
}

// Gives each test its own temporary directory, so catalogues written by one test cannot be seen by
// another. Tests call write() to create the file and pass the loader it returns to the command
// under test.
class Catalogue : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qv-modules-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Adds the "bundles:" line itself, so callers pass just the list items with their indentation.
    // The loader owns a copy of the path and opens the file when it is called, not here; the
    // temporary stream has closed and flushed the file by then.
    CatalogueLoader write(const std::string& bundles) {
        auto path = (dir_ / "catalogue.yaml").string();
        std::ofstream(path) << "bundles:\n" << bundles;
        return [path] { return product::load_bundle_catalogue(path); };
    }
    std::filesystem::path dir_;
};

// The error is a JSON value, so a string error appears with its quotes, as in error: "...".
std::string text(const CommandAnswer& a) { return a ? a->dump() : "error: " + a.error().dump(); }

TEST_F(Catalogue, ModuleRecordsInCatalogueOrder) {
    auto load = write(R"(  - id: 20000000-0000-4000-8000-000000000002
    name: Zeta
    version: "2.0"
    namespace: zeta
    description: Listed first.
    resources: {cpu: 1500m, memory: 1000M, storage: 16.5Gi}
    dependencies: [20000000-0000-4000-8000-000000000001, 20000000-0000-4000-8000-000000000003]
    children:
      - id: 20000000-0000-4000-8000-000000000004
        name: Zeta child B
        version: "1"
        namespace: zeta
        description: ""
        resources: {cpu: 1, memory: 1Gi, storage: 0}
      - id: 20000000-0000-4000-8000-000000000005
        name: Zeta child A
        version: "1"
        namespace: zeta
        description: ""
  - id: 20000000-0000-4000-8000-000000000001
    name: Alpha
    version: "1.0"
    namespace: alpha
    description: A system module.
    system: true
    resources: {cpu: 2, memory: 768Mi, storage: 1Ti}
)");
    // The answer is compared as text, which fixes key order and number form as well: cpu is 1.0,
    // not 1. A module without dependencies has no such key, but children is there even when empty,
    // and missing resources become zeros. The ids in dependencies are passed on even when the
    // catalogue has no such module. For Zeta, 16.5Gi is 16.5 * 1024 = 16896.
    const std::string expected =
        R"([{"id":"20000000-0000-4000-8000-000000000002","namespace":"zeta","name":"Zeta","description":"Listed first.",)"
        R"("version":"2.0","system":false,"dependencies":["20000000-0000-4000-8000-000000000001","20000000-0000-4000-8000-000000000003"],)"
        R"("children":[{"id":"20000000-0000-4000-8000-000000000004","namespace":"zeta","name":"Zeta child B","description":"",)"
        R"("version":"1","system":false,"children":[],"resources":{"cpu":1.0,"memory_mb":1024,"storage_mb":0}},)"
        R"({"id":"20000000-0000-4000-8000-000000000005","namespace":"zeta","name":"Zeta child A","description":"",)"
        R"("version":"1","system":false,"children":[],"resources":{"cpu":0.0,"memory_mb":0,"storage_mb":0}}],)"
        R"("resources":{"cpu":1.5,"memory_mb":953,"storage_mb":16896}},)"
        R"({"id":"20000000-0000-4000-8000-000000000001","namespace":"alpha","name":"Alpha","description":"A system module.",)"
        R"("version":"1.0","system":true,"children":[],"resources":{"cpu":2.0,"memory_mb":768,"storage_mb":1048576}}])";
    EXPECT_EQ(text(get_available_modules(load)), expected);
    EXPECT_EQ(text(get_available_modules(load)), expected);  // read again, same answer
}

// A quantity past 16 EiB answers an error that names the module; the process goes on.
TEST_F(Catalogue, AQuantityPastTheRangeNamesTheModule) {
    // The bad quantity sits in a child, so the message must carry the child's name and id and not
    // the parent's. One such value fails the whole answer; no partial list comes back.
    auto load = write(R"(  - id: 20000000-0000-4000-8000-000000000001
    name: Parent
    version: "1"
    namespace: p
    description: ""
    children:
      - id: 20000000-0000-4000-8000-000000000009
        name: Huge
        version: "1"
        namespace: p
        description: ""
        resources: {cpu: 1, memory: 1Gi, storage: 17Ei}
)");
    EXPECT_EQ(text(get_available_modules(load)),
              R"(error: "module `Huge` (20000000-0000-4000-8000-000000000009): storage: the quantity `17Ei` has no byte value in the unsigned 64-bit range")");
}

TEST_F(Catalogue, AMissingCatalogueFileAnswersTheLoaderError) {
    auto path = (dir_ / "gone.yaml").string();
    auto answer = get_available_modules([path] { return product::load_bundle_catalogue(path); });
    ASSERT_FALSE(answer);
    // The expected text is taken from the loader for the same missing path, so the test checks
    // that the command passes the error on unchanged without repeating its wording.
    auto expected = product::load_bundle_catalogue(path);
    EXPECT_EQ(answer.error(), Json(expected.error().chain()));
    EXPECT_NE(answer.error().get<std::string>().find("No such file or directory"), std::string::npos) << answer.error();
}

// The command reads its source on every call and parses it only when the text is not the one
// whose list it keeps: the kept list stands for its text (here one that set-up would not make
// of it, so an answer from it shows that nothing was parsed), a changed, spoiled or removed
// file answers what it holds now.
TEST_F(Catalogue, TheCommandParsesOnlyATextItHasNotKept) {
    const auto path = dir_ / "catalogue.yaml";
    auto catalogue = [](const std::string& name) {
        return "bundles:\n  - id: 20000000-0000-4000-8000-000000000001\n    name: " + name +
               "\n    version: \"1\"\n    namespace: n\n    description: \"\"\n";
    };
    auto write_file = [&](const std::string& body) { std::ofstream(path, std::ios::trunc) << body; };
    qv_test::EnvGuard env;
    // The command is called by name below and takes no loader, so this variable is what leads it
    // to the test's file.
    env.set("INSTALLER_BUNDLE", path.string());
    auto kept = product::parse_bundle_catalogue(catalogue("Kept"));
    ASSERT_TRUE(kept) << kept.error().chain();
    // Files the list parsed from one text under a different text. From here on, the name "Kept"
    // can come only from the kept list, and "Alpha" only from a fresh parse.
    keep_module_list(*kept, catalogue("Alpha"));

    TestApp t;
    // Reduces an answer to the name of its first module, or hands back the whole error text when
    // the call failed.
    auto first_name = [&]() -> std::string {
        auto answer = t.call("get_available_modules");
        if (answer.starts_with("error: ")) return answer;
        return Json::parse(answer).at(0).at("name").get<std::string>();
    };
    // The steps run in order and depend on each other. Alpha's text first answers "Kept" because
    // it matches the kept text. Beta then takes its place, so the same Alpha text later has to be
    // parsed again and answers "Alpha".
    const struct {
        std::optional<std::string> file;  // nothing: removed
        std::string answer;
    } steps[] = {
        {catalogue("Alpha"), "Kept"},
        {catalogue("Alpha"), "Kept"},
        {catalogue("Beta"), "Beta"},
        {catalogue("Beta"), "Beta"},
        {catalogue("Alpha"), "Alpha"},
        {"bundles: [", "error: "},
        {std::nullopt, "error: "},
        {catalogue("Alpha"), "Alpha"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        if (step.file) {
            write_file(*step.file);
        } else {
            std::filesystem::remove(path);
        }
        const std::string answer = first_name();
        if (step.answer == "error: ") {
            // "error: " in the table is just a marker. The full message comes from loading the
            // file in its present state, so this must run before the next step rewrites it.
            auto expected = product::load_bundle_catalogue(path.string());
            ASSERT_FALSE(expected) << "step " << i;
            EXPECT_EQ(answer, "error: " + Json(expected.error().chain()).dump()) << "step " << i;
        } else {
            EXPECT_EQ(answer, step.answer) << "step " << i;
        }
    }
}

TEST(InstalledModules, FromTheRunState) {
    // A fresh state: nothing recorded.
    {
        TestApp t;
        EXPECT_EQ(t.call("get_installed_modules"), "[]");
        EXPECT_EQ(t.call("get_installed_module_resources"), "{}");
    }
    auto installer = make_installer();
    auto a = *util::Uuid::parse("30000000-0000-4000-8000-00000000000a");
    auto b = *util::Uuid::parse("30000000-0000-4000-8000-00000000000b");
    installer->context.state.installed_modules = {a, b};
    // The three strings are cpu, memory and storage in that order, and they go through the same
    // conversions as the catalogue: 250m is 0.25 and 116Gi is 118784. JSON has no infinity, so
    // "inf" cores show up as null.
    installer->context.state.installed_module_resources = {{a, {"250m", "116Gi", "1000M"}}, {b, {"inf", "0Gi", "abc"}}};
    // The app takes over the installer here, so its state has to be filled in before this line.
    TestApp t(std::move(installer));
    auto ids = Json::parse(t.call("get_installed_modules"));
    // Compared as a set, so the test does not depend on the order in which the ids are listed.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{"30000000-0000-4000-8000-00000000000a", "30000000-0000-4000-8000-00000000000b"}));
    EXPECT_EQ(Json::parse(t.call("get_installed_module_resources")),
              Json::parse(R"({"30000000-0000-4000-8000-00000000000a":{"cpu":0.25,"memory_mb":118784,"storage_mb":953},)"
                          R"("30000000-0000-4000-8000-00000000000b":{"cpu":null,"memory_mb":0,"storage_mb":0}})"));
}

TEST(InstalledModules, AQuantityPastTheRangeNamesTheModule) {
    auto installer = make_installer();
    auto a = *util::Uuid::parse("30000000-0000-4000-8000-00000000000a");
    installer->context.state.installed_module_resources = {{a, {"1", "20Ei", "1Gi"}}};
    TestApp t(std::move(installer));
    // The run state records resources by id alone, so this message has the id and no module name,
    // unlike the catalogue's.
    EXPECT_EQ(t.call("get_installed_module_resources"),
              R"(error: "module 30000000-0000-4000-8000-00000000000a: memory: the quantity `20Ei` has no byte value in the unsigned 64-bit range")");
}

// While an install holds the mutex, the catalogue still answers; the run state waits.
TEST(InstalledModules, WaitForARunningInstallTheCatalogueDoesNot) {
    TestApp t;
    auto held = t.hold();
    auto installed = t.start("get_installed_modules");
    auto resources = t.start("get_installed_module_resources");
    auto available = t.start("get_available_modules");
    // Waiting for the catalogue first also gives the other two calls time to run. The zero-length
    // waits that follow then show them still blocked on the mutex.
    EXPECT_EQ(available.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(installed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(resources.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Must come before the two get() calls, which would otherwise wait for a mutex this test still
    // holds.
    held.reset();
    EXPECT_EQ(TestApp::text(installed.get()), "[]");
    EXPECT_EQ(TestApp::text(resources.get()), "{}");
}

}  // namespace
