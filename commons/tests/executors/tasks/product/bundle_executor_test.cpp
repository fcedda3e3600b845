/*
 * Checks what BundleExecutor reports about a planned installation: its identity and tools, whether
 * it is enabled, its ordered steps with their weights, its input fingerprint and its validation
 * errors. Each test parses a catalogue text into an executor and builds an install context with a
 * selection of module ids, then compares the answers with fixed values. No cluster is needed,
 * because the one call to execute stops at the missing cluster record. The fingerprint is tested
 * first as a free function over configuration and registry, then through the executor, which takes
 * the registry from environment variables.
 */
#include <gtest/gtest.h>

#include "executors/fingerprint.h"
#include "executors/tasks/product/bundle_executor.h"
#include "executors/tasks/product/deploy_order.h"
#include "executors/tasks/product/product_config_check.h"
#include "support/catalogue_fixture.h"
#include "support/deploy_example.h"
#include "support/env_guard.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using executors::ExecutorStep;
namespace example = qv_test::deploy_example;

namespace {

// A text that does not parse marks the test as failed and yields an empty catalogue, so the caller
// carries on without touching a missing value. The assertion must be an EXPECT, since ASSERT
// returns without a value and does not compile here.
Bundle read(const std::string& text) {
    auto bundle = parse_bundle_catalogue(text);
    EXPECT_TRUE(bundle) << bundle.error().message();
    return bundle ? *bundle : Bundle{};
}

// No value leaves the products section out, while an empty list creates the section with nothing
// selected. The two are different inputs, and the tests for enabled and for the fingerprint use
// that difference.
context::InstallContext context_selecting(std::optional<std::vector<util::Uuid>> selected) {
    auto context = context::new_install_context(config::default_config(), "");
    if (selected) context.config.products = config::BundleInput{std::move(*selected), nullptr};
    return context;
}

// Each extra is pasted in front of the closing brace of a flow map, so it must be empty or begin
// with a comma.
std::string two_modules(const std::string& a_extra, const std::string& b_extra) {
    return "bundles:\n"
           "  - {id: 00000000-0000-4000-8000-00000000000a, name: A, version: '1', namespace: n, description: d" +
           a_extra +
           "}\n"
           "  - {id: 00000000-0000-4000-8000-00000000000b, name: B, version: '1', namespace: n, description: d" +
           b_extra + "}\n";
}

// Registry overrides that resolve, and ones whose host trims to nothing.
const config::RegistryOverrides registry{"reg.example.test", "robot", "secret"};
const config::RegistryOverrides no_registry{" \t", "robot", "secret"};

// Appends the number as eight bytes, lowest first: 2 becomes 02 followed by seven zero bytes. The
// layout is fixed by the shifts and does not depend on the machine's own byte order.
void push_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

TEST(BundleExecutor, Identity) {
    BundleExecutor executor(read(example::catalogue));
    EXPECT_EQ(executor.name(), "Bundle");
    EXPECT_EQ(executor.id(), "bundle");
    EXPECT_TRUE(executor.reports_own_progress());

    const auto tools = executor.required_tools();
    ASSERT_EQ(tools.size(), 2u);
    // The version stands in the download address and again in the last field, so a change of
    // version has to touch both.
    EXPECT_EQ(tools[0], (executors::ToolRequirement{
                            executors::ToolRequirement::ArchiveUrl{"https://get.helm.sh/helm-v4.0.0-linux-amd64.tar.gz"},
                            "helm",
                            {"version", "--short"},
                            "4.0.0"}));
    EXPECT_EQ(tools[1], kubectl_tool());

    auto context = context_selecting(std::vector{example::id(example::c)});
    // The run renders the catalogue and reaches the deployer, which needs the cluster record.
    auto run = executor.execute(context);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Kubernetes cluster not found in context");
}

// A selection that is not empty and a catalogue that is not empty are what it takes. Whether the
// selected ids exist plays no part: an unknown id still enables the executor, and validate is the
// place where it is reported.
TEST(BundleExecutor, Enabled) {
    const Bundle catalogue = read(example::catalogue);
    const struct {
        const char* what;
        Bundle catalogue;
        std::optional<std::vector<util::Uuid>> selected;
        bool enabled;
    } cases[] = {
        {"no products section, system modules notwithstanding", catalogue, std::nullopt, false},
        {"empty selection", catalogue, std::vector<util::Uuid>{}, false},
        {"empty catalogue", Bundle{}, std::vector{example::id(example::c)}, false},
        {"a selection", catalogue, std::vector{example::id(example::c)}, true},
        {"a selection of unknown ids only", catalogue, std::vector{example::id("0000000000ff")}, true},
    };
    for (const auto& c : cases) {
        BundleExecutor executor(c.catalogue);
        auto context = context_selecting(c.selected);
        // Set in every case to show that installed modules alone do not enable the executor.
        context.state.installed_modules = {example::id(example::d)};
        EXPECT_EQ(executor.enabled(context), c.enabled) << c.what;
    }
}

TEST(BundleExecutor, StepsFollowTheDeployOrderWithTheirEstimates) {
    BundleExecutor executor(read(example::catalogue));
    // Two modules are selected but six steps come out, as the modules they need are planned too.
    // B1 follows B directly, and A, D, C and E come before them.
    auto context = context_selecting(std::vector{example::id(example::b1), example::id(example::c)});
    // The deployed releases lower some weights: A counts 785 here and 960 in the second half, B
    // 455 against 600 and E 10 against 1000. C and D weigh the same both times.
    context.deployed_charts = example::releases();
    const auto step = [](const char* last, const char* name, std::uint64_t weight) {
        return ExecutorStep{"00000000-0000-4000-8000-" + std::string(last), std::string("Installing ") + name, weight};
    };
    EXPECT_EQ(executor.steps(context),
              (std::vector<ExecutorStep>{step(example::a, "A", 785), step(example::d, "D", 42), step(example::c, "C", 150),
                                         step(example::e, "E", 10), step(example::b, "B", 455),
                                         step(example::b1, "B1", 71)}));
    // The top-level modules only, whatever the selection: A + B + C + D + E.
    EXPECT_EQ(executor.estimated_seconds(context), 785u + 455 + 150 + 42 + 10);

    // An unknown selected id plans nothing of its own; the installed modules join the plan.
    context = context_selecting(std::vector{example::id("0000000000ff")});
    // The context was built anew, so the releases set above are gone and the full weights apply. B
    // is planned because it is installed, and its needs come along; B1 is absent, so planning a
    // module does not pull in B1.
    context.state.installed_modules = {example::id(example::b)};
    EXPECT_EQ(executor.steps(context),
              (std::vector<ExecutorStep>{step(example::a, "A", 960), step(example::d, "D", 42), step(example::c, "C", 150),
                                         step(example::e, "E", 1000), step(example::b, "B", 600)}))
        << "without a forecast of deployed releases no chart counts as deployed";
}

// Neither catalogue has a valid order: in the first A and B wait for each other, in the second A
// waits for its own child. Both parse without error and the executor stays enabled, so an empty
// step list is the sole sign of the problem here.
TEST(BundleExecutor, NoStepsForACatalogueThatCannotBeOrdered) {
    const struct {
        const char* what;
        std::string catalogue;
    } cases[] = {
        {"A and B depend on each other", two_modules(", dependencies: [00000000-0000-4000-8000-00000000000b]",
                                                     ", dependencies: [00000000-0000-4000-8000-00000000000a]")},
        {"A depends on its own child",
         two_modules(", dependencies: [00000000-0000-4000-8000-0000000000c1], children: [{id: "
                     "00000000-0000-4000-8000-0000000000c1, name: C1, version: '1', namespace: n, description: d}]",
                     "")},
    };
    for (const auto& c : cases) {
        BundleExecutor executor(read(c.catalogue));
        auto context = context_selecting(std::vector{example::id(example::a)});
        EXPECT_TRUE(executor.enabled(context)) << c.what;
        EXPECT_EQ(executor.steps(context), std::vector<ExecutorStep>{}) << c.what;
    }
}

TEST(BundleExecutor, FingerprintLayout) {
    auto cfg = config::default_config();
    // No products section and no registry: two zero presence flags.
    EXPECT_EQ(bundle_input_fingerprint(cfg, no_registry),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");

    cfg.products = config::BundleInput{{example::id(example::b), example::id(example::a)}, nullptr};
    // Builds by hand the bytes that the fingerprint is expected to hash. They are a presence flag
    // and an id count of 8 bytes each, two ids of 16 bytes, a second flag of 8 bytes, then host
    // and user with one closing byte each: 8 + 8 + 32 + 8 + 17 + 6 = 79.
    std::vector<std::uint8_t> bytes;
    push_u64(bytes, 1);
    push_u64(bytes, 2);
    // B goes before A, as in the selection; the ids are not sorted.
    for (const auto* last : {example::b, example::a}) {
        const auto id = example::id(last).bytes();
        bytes.insert(bytes.end(), id.begin(), id.end());
    }
    push_u64(bytes, 1);
    for (std::string_view text : {"reg.example.test", "robot"}) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        // The byte 0xff does not occur in UTF-8, so it marks the end of a text without doubt.
        // Without it, host "reg.example.testr" with user "obot" would give the same bytes as
        // "reg.example.test" with "robot".
        bytes.push_back(0xff);
    }
    // The same digest is expected twice: here from the bytes above, which pins the hash, and next
    // from the configuration, which pins the layout. If just the second fails, the layout has
    // changed.
    EXPECT_EQ(executors::input_fingerprint(bytes), "5f0f0be9bf7855762b26eb933ee601c8d6ff9c04134e0515ca57c98962bc7208");
    EXPECT_EQ(bundle_input_fingerprint(cfg, registry), "5f0f0be9bf7855762b26eb933ee601c8d6ff9c04134e0515ca57c98962bc7208");
}

TEST(BundleExecutor, FingerprintInputs) {
    auto base = config::default_config();
    base.products = config::BundleInput{{example::id(example::a), example::id(example::b)}, nullptr};
    const std::string reference = bundle_input_fingerprint(base, registry);

    // Applies one change to a copy of the base configuration and tells whether the fingerprint
    // differs from the reference. The base stays as it was, so the cases do not influence each
    // other.
    const auto changed = [&](auto change, config::RegistryOverrides overrides = registry) {
        auto cfg = base;
        change(cfg);
        return bundle_input_fingerprint(cfg, overrides) != reference;
    };
    const auto same = [](config::Config&) {};
    const struct {
        const char* what;
        // Worked out while the table is being built; the loop below merely compares it with the
        // expected answer.
        bool changes;
        bool expected;
    } cases[] = {
        {"reordered selection", changed([](config::Config& c) {
             std::swap(c.products->bundles_to_install[0], c.products->bundles_to_install[1]);
         }), true},
        {"a repeated id", changed([](config::Config& c) {
             // Duplicates are not removed: the list now has three entries, which alters both the
             // count and the bytes after it.
             c.products->bundles_to_install.push_back(c.products->bundles_to_install[0]);
         }), true},
        {"no products section", changed([](config::Config& c) { c.products.reset(); }), true},
        {"other registry host", changed(same, {"other.example.test", "robot", "secret"}), true},
        {"other registry user", changed(same, {"reg.example.test", "robot2", "secret"}), true},
        {"host and user split elsewhere", changed(same, {"reg.example.testr", "obot", "secret"}), true},
        {"registry host trims to nothing", changed(same, no_registry), true},
        {"products values", changed([](config::Config& c) { c.products->values = {{"x", 1}}; }), false},
        {"hostname", changed([](config::Config& c) { c.settings.global = config::GlobalApplicationValues{"a.test"}; }),
         false},
        {"registry password", changed(same, {"reg.example.test", "robot", "other"}), false},
        {"host with surrounding blanks", changed(same, {"  reg.example.test\n", "robot", "secret"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.changes, c.expected) << c.what;

    // With no registry the user name does not enter.
    EXPECT_EQ(bundle_input_fingerprint(base, no_registry),
              bundle_input_fingerprint(base, {" ", "someone else", "x"}));
}

TEST(BundleExecutor, FingerprintAndValidateThroughTheContext) {
    qv_test::EnvGuard env;
    // These values match the registry constant, so the executor's fingerprint can equal the direct
    // call just when the executor picks the registry up from the environment.
    env.set("INSTALLER_HARBOR_HOST", "reg.example.test").set("INSTALLER_HARBOR_USERNAME", "robot");
    env.set("INSTALLER_HARBOR_PASSWORD", "secret");
    const Bundle catalogue = read(example::catalogue);
    BundleExecutor executor(catalogue);
    auto context = context_selecting(std::vector{example::id(example::a), example::id(example::b)});
    context.config.settings.global = config::GlobalApplicationValues{"apps.example.com"};
    EXPECT_EQ(executor.input_fingerprint(context), bundle_input_fingerprint(context.config, registry));
    // Neither the catalogue nor the installed modules are inputs.
    context.state.installed_modules = {example::id(example::c)};
    // The other catalogue has different modules but gives the same fingerprint, because the
    // selection enters as ids alone.
    EXPECT_EQ(BundleExecutor(read(two_modules("", ""))).input_fingerprint(context),
              bundle_input_fingerprint(context.config, registry));

    EXPECT_EQ(executor.validate(context), std::nullopt);
    // The id is added to a selection that passed a moment ago, so the single error expected next
    // can come from nothing else. The known ids before it produce no entries.
    context.config.products->bundles_to_install.push_back(example::id("0000000000ff"));
    EXPECT_EQ(executor.validate(context),
              (executors::ValidationErrors{config::ConfigValidationError(
                  config::ConfigValidationError::UnknownBundle{example::id("0000000000ff")})}));
}
