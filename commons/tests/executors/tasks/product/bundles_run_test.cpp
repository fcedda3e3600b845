/*
 * Runs run_bundles on a small catalogue with a callback in place of real chart deployment.
 * BundleRun builds the configuration and context, records each module handed to the callback, and
 * collects progress events through EventLog; lines() turns those events into comparable text. The
 * tests check the deployment order, the merged values, the stop at the first failure, and which
 * providers end up registered in the context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/install_context.h"
#include "executors/tasks/product/bundles.h"
#include "util/uuid.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using nlohmann::json;

namespace {

// Keeps events in order of arrival. BundleRun shares it with the context through a shared_ptr, so
// a test can read afterwards what the run reported.
class EventLog final : public context::ProgressReporter {
public:
    void report(context::ProgressEvent e) override { events.push_back(std::move(e)); }
    std::vector<context::ProgressEvent> events;
};

// Two modules: "a" (system) and "b", which depends on the child "c" of "a".
const std::string catalogue_text =
    "bundles:\n"
    "  - id: 00000000-0000-0000-0000-0000000000aa\n"
    "    name: 'A [[ values.global.hostname ]]'\n"
    "    version: '1'\n"
    "    namespace: ns\n"
    "    description: d\n"
    "    system: true\n"
    "    charts:\n"
    "      - {name: x, version: '1', local: ./x, value-providers: [installed-modules, platform-core]}\n"
    "    children:\n"
    "      - {id: 00000000-0000-0000-0000-0000000000cc, name: C, version: '1', namespace: ns, description: d}\n"
    "  - id: 00000000-0000-0000-0000-0000000000bb\n"
    "    name: B\n"
    "    version: '1'\n"
    "    namespace: ns\n"
    "    description: d\n"
    "    dependencies: [00000000-0000-0000-0000-0000000000cc]\n"
    "values:\n"
    "  keep: 1\n"
    "  over: catalogue\n"
    "secret-providers:\n"
    "  not-a-provider:\n"
    "    secret: {namespace: ns, name: s, type: opaque}\n"
    "  harbor-pull-secret:\n"
    "    secret: {namespace: ns, name: pull, type: dockerconfigjson}\n"
    "value-providers:\n"
    "  unknown-provider: {}\n";

struct BundleRun {
    context::InstallContext ctx;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::vector<std::pair<std::string, json>> deployed;  // module name, base_values

    // Selects module bb alone. Its dependency on cc, a child of the system module aa, makes a run
    // deploy aa, cc and bb in that order. A null products_values stands for products without
    // values, and passing std::nullopt as hostname leaves out the global section.
    explicit BundleRun(json products_values = nullptr, std::optional<std::string> hostname = "example.com") {
        config::Config config;
        config.products = config::BundleInput{{util::Uuid::parse("00000000-0000-0000-0000-0000000000bb").value()},
                                              std::move(products_values)};
        if (hostname) config.settings.global = config::GlobalApplicationValues{*hostname};
        ctx = context::new_install_context(config, "");
        // Set after new_install_context, whose result replaces the whole context.
        ctx.progress_reporter = log;
    }

    // An empty fail_at matches none of the module names, so the callback then succeeds throughout.
    util::Status run(const std::string& fail_at = "") {
        auto catalogue = parse_bundle_catalogue(catalogue_text);
        EXPECT_TRUE(catalogue) << catalogue.error().message();
        return bundles::run_bundles(*catalogue, ctx, [&](const BundleDeployer& module, context::InstallContext&) {
            // Recorded before the failure check, so a module that fails still counts in deployed.
            deployed.emplace_back(module.name, module.base_values);
            if (module.name == fail_at)
                return util::Status(util::fail(util::Error("helm said no").context("Failed to deploy chart 'x'")));
            return util::Status{};
        });
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : log->events) {
            // A UUID text has 36 characters, so substr(34) keeps the last two:
            // 00000000-0000-0000-0000-0000000000aa becomes "aa". An id shorter than 34 characters
            // would throw.
            std::string line = std::string(context::progress_status_text(e.status)) + " " + e.id.substr(34) + " " + e.name;
            if (e.error) line += " | " + *e.error;
            if (e.detail) line += " | " + *e.detail;
            // The expected lists do not contain this mark, so a step that reports a weight fails
            // the comparison.
            if (e.weight) line += " | weight";
            out.push_back(line);
        }
        return out;
    }
};

TEST(RunBundles, DeploysTheOrderWithRenderedNamesAndMergedValues) {
    BundleRun run(json{{"over", "products"}, {"extra", json{{"n", 2}}}});
    ASSERT_TRUE(run.run());
    EXPECT_EQ(run.lines(), (std::vector<std::string>{
                               "started aa Installing A example.com", "completed aa Installing A example.com",
                               "started cc Installing C", "completed cc Installing C",
                               "started bb Installing B", "completed bb Installing B"}));
    ASSERT_EQ(run.deployed.size(), 3u);
    // Products win over the catalogue: over changes from "catalogue" to "products", extra is added
    // and keep stays, while hostname comes from the settings. Each module gets the same merged
    // object.
    const json expected = json::parse(R"({"extra":{"n":2},"global":{"hostname":"example.com"},"keep":1,"over":"products"})");
    for (const auto& [name, values] : run.deployed) EXPECT_EQ(values, expected) << name;
}

// The base values stay null although the catalogue has values of its own; the merge seen above
// depends on products bringing some.
TEST(RunBundles, ProductsWithoutValuesLeaveTheBaseValuesNull) {
    BundleRun run;
    ASSERT_TRUE(run.run());
    for (const auto& [name, values] : run.deployed) EXPECT_TRUE(values.is_null()) << name;
}

// The event's error carries the outermost message, and its detail adds the causes beneath. C has
// started but gets a failed event instead of a completed one, and B gets no event.
TEST(RunBundles, TheFirstFailureEndsTheRunWithItsChainAsDetail) {
    BundleRun run;
    auto result = run.run("C");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Failed to deploy chart 'x': helm said no");
    EXPECT_EQ(run.lines(), (std::vector<std::string>{
                               "started aa Installing A example.com", "completed aa Installing A example.com",
                               "started cc Installing C",
                               "failed cc Installing C | Failed to deploy chart 'x' | Failed to deploy chart 'x'\n\n"
                               "Caused by:\n    helm said no"}));
    // A and C were handed to the callback; B was not reached.
    EXPECT_EQ(run.deployed.size(), 2u);
}

TEST(RunBundles, FailuresBeforeAnyModule) {
    {
        BundleRun run;
        run.ctx.config.products.reset();
        auto result = run.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), "No BundleInput in context");
    }
    {
        BundleRun run(nullptr, std::nullopt);  // no global section: the hostname placeholder is undefined
        auto result = run.run();
        ASSERT_FALSE(result);
        // Rendering comes before the first module, so its failure leaves neither an event nor a
        // deployment.
        EXPECT_TRUE(run.log->events.empty());
        EXPECT_TRUE(run.deployed.empty());
    }
}

// The catalogue also declares not-a-provider and unknown-provider. They are left out of the
// registries, and the run still succeeds.
TEST(RunBundles, RegistriesHoldTheBuiltInIdsOnly) {
    BundleRun run;
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.ctx.secret_providers.size(), 1u);
    EXPECT_TRUE(run.ctx.secret_providers.contains("harbor-pull-secret"));
    // The chart names installed-modules without a declaration: it still gets the provider.
    EXPECT_TRUE(run.ctx.value_providers.contains("installed-modules"));
    EXPECT_TRUE(run.ctx.value_providers.contains("platform-core"));
    EXPECT_FALSE(run.ctx.value_providers.contains("unknown-provider"));
}

}  // namespace
