/*
 * Checks how bundles are indexed and put in deploy order, how long a bundle's deploy is estimated
 * to take, and two small helpers. Most order tests build module trees from small numbers, pass
 * them to index_bundles and give the resulting index to bundle_deploy_order. Both results refer to
 * the caller's bundles by pointer, so the vector of bundles has to outlive them and stay unmoved.
 * Cycles are refused at two stages: the index rejects modules that depend on each other, and the
 * ordering rejects those that arise once a child also needs its parent.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "executors/tasks/product/bundle.h"
#include "executors/tasks/product/deploy_order.h"
#include "support/deploy_example.h"
#include "util/text.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
namespace example = qv_test::deploy_example;

namespace {

// The number goes into the last byte, so ids sort in the order of their numbers and id(1) prints
// as zeros ending in 1, as the expected error texts need.
util::Uuid id(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = n;
    return util::Uuid(bytes);
}

// Builds one module from numbers: the id, the name "m" plus the number, and the dependencies by
// id. A dependency may name a module that does not exist, which the unknown-dependency case uses.
BundleDeployer module(std::uint8_t n, std::vector<std::uint8_t> deps = {}, std::vector<BundleDeployer> children = {},
                      bool system = false) {
    BundleDeployer m;
    m.id = id(n);
    m.name = "m" + std::to_string(n);
    m.system = system;
    for (auto d : deps) m.dependencies.push_back(id(d));
    m.children = std::move(children);
    return m;
}

BundleDeployer system_module(std::uint8_t n, std::vector<std::uint8_t> deps = {}, std::vector<BundleDeployer> children = {}) {
    return module(n, std::move(deps), std::move(children), true);
}

// The deploy order as module names, or the error text.
std::string order_of(const std::vector<BundleDeployer>& bundles, const std::vector<std::uint8_t>& wanted) {
    auto index = index_bundles(bundles);
    // The two stages return different error types, and the prefix here keeps their texts apart, so
    // a case also pins which stage refused the bundles.
    if (!index) return "index cycle at " + index.error().to_string();
    std::vector<util::Uuid> ids;
    for (auto n : wanted) ids.push_back(id(n));
    auto order = bundle_deploy_order(*index, ids);
    if (!order) return order.error().message();
    std::string out;
    for (const auto* m : *order) out += (out.empty() ? "" : " ") + m->name;
    return out;
}

// A failed parse is recorded and an empty Bundle returned, because ASSERT cannot be used in a
// function with a return value.
Bundle example_catalogue() {
    auto bundle = parse_bundle_catalogue(example::catalogue);
    EXPECT_TRUE(bundle) << bundle.error().message();
    return bundle ? *bundle : Bundle{};
}

}  // namespace

TEST(DeployOrder, WorkedExample) {
    const Bundle catalogue = example_catalogue();
    auto index = index_bundles(catalogue.bundles);
    ASSERT_TRUE(index);
    // The selection's own order plays no part.
    auto order = bundle_deploy_order(*index, {example::id(example::c), example::id(example::b1)});
    ASSERT_TRUE(order) << order.error().message();
    // Two ids are selected and six modules come out; the other four are brought in by the
    // placement rules tested below.
    std::string names;
    for (const auto* m : *order) names += m->name + " ";
    EXPECT_EQ(names, "A D C E B B1 ");
    // The references point into the catalogue.
    EXPECT_EQ(order->front(), &catalogue.bundles[0]);
}

// Before a module is placed, its parent and its dependencies must be, and a module already placed
// is not repeated. In the diamond, 1 needs 2 and 3, and both need 4: the walk places 4, then 2,
// finds 4 done, places 3, and ends with 1.
TEST(DeployOrder, PlacementRules) {
    const struct {
        const char* what;
        std::vector<BundleDeployer> bundles;
        std::vector<std::uint8_t> wanted;
        // Names separated by spaces, or the error text. A circular error names the module that the
        // walk meets again: if 1 depends on its child 2, selecting 1 leads to 2 and back to its
        // parent 1, so 1 is named, while selecting 2 leads to 1 and back to 2, so 2 is named.
        const char* order;
    } cases[] = {
        {"nothing system, nothing wanted", {module(1), module(2)}, {}, ""},
        {"empty selection still yields system modules and what they need",
         {module(1), system_module(2, {3}), module(3)}, {}, "m3 m2"},
        {"system modules first, then the selection, both in index order",
         {module(1), system_module(2), module(3), system_module(4)}, {3, 1}, "m2 m4 m1 m3"},
        {"a selected parent does not bring its children", {module(1, {}, {module(2)})}, {1}, "m1"},
        {"a selected child brings its parent first", {module(1, {}, {module(2, {}, {module(3)})})}, {3}, "m1 m2 m3"},
        {"a system child brings its parent", {module(1, {}, {system_module(2)}), module(3)}, {3}, "m1 m2 m3"},
        {"dependencies in list order before the module", {module(1, {3, 2}), module(2), module(3)}, {1}, "m3 m2 m1"},
        {"diamond: the shared dependency placed once", {module(1, {2, 3}), module(2, {4}), module(3, {4}), module(4)},
         {1}, "m4 m2 m3 m1"},
        {"unknown dependency skipped", {module(1, {9}), module(2)}, {1, 2}, "m1 m2"},
        {"unknown selected id skipped", {module(1)}, {9, 1}, "m1"},
        {"a child depending on its parent", {module(1, {}, {module(2, {1})})}, {2}, "m1 m2"},
        {"mutual dependency is refused by the index", {module(1, {2}), module(2, {1})}, {1},
         "index cycle at 00000000-0000-0000-0000-000000000001"},
        // Modules that need their own descendants pass the index but cannot be ordered.
        {"depends on its own child", {module(1, {2}, {module(2)})}, {1},
         "circular bundle dependency involving 00000000-0000-0000-0000-000000000001"},
        {"depends on its own grandchild", {system_module(1, {3}, {module(2, {}, {module(3)})})}, {},
         "circular bundle dependency involving 00000000-0000-0000-0000-000000000001"},
        {"reaches its own child through another module", {module(1, {5}, {module(2)}), module(5, {2})}, {1},
         "circular bundle dependency involving 00000000-0000-0000-0000-000000000001"},
        {"the child selected alone", {module(1, {2}, {module(2)})}, {2},
         "circular bundle dependency involving 00000000-0000-0000-0000-000000000002"},
        {"parent links that loop through repeated ids", {module(1, {}, {module(2)}), module(2, {}, {module(1)})}, {1},
         "circular bundle dependency involving 00000000-0000-0000-0000-000000000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(order_of(c.bundles, c.wanted), c.order) << c.what;
}

// A walk that recursed once per dependency would go 20000 calls deep here and could exhaust the
// stack.
TEST(DeployOrder, LongDependencyChainStaysOffTheCallStack) {
    std::vector<BundleDeployer> chain;
    const int length = 20000;
    // id() has room for a single byte, so the number is split over two: 19999 gives 78 and 31, as
    // 78 x 256 + 31 = 19999.
    const auto chain_id = [](int i) {
        std::array<std::uint8_t, 16> bytes{};
        bytes[0] = static_cast<std::uint8_t>(i >> 8);
        bytes[1] = static_cast<std::uint8_t>(i);
        return util::Uuid(bytes);
    };
    for (int i = 0; i < length; ++i) {
        BundleDeployer m;
        m.id = chain_id(i);
        // The last module gets no dependency, which ends the chain. Selecting the first therefore
        // pulls in all of them, deepest first.
        if (i + 1 < length) m.dependencies.push_back(chain_id(i + 1));
        chain.push_back(std::move(m));
    }
    auto index = index_bundles(chain);
    ASSERT_TRUE(index);
    auto order = bundle_deploy_order(*index, {chain_id(0)});
    ASSERT_TRUE(order);
    ASSERT_EQ(order->size(), static_cast<std::size_t>(length));
    EXPECT_EQ(order->front()->id, chain_id(length - 1));
    EXPECT_EQ(order->back()->id, chain_id(0));
}

TEST(DeployOrder, InstalledAndSelectedIdsJoinOnce) {
    auto context = context::new_install_context(config::default_config(), "");
    EXPECT_TRUE(installed_and_selected_ids(context).empty());
    context.state.installed_modules = {id(3), id(1)};
    EXPECT_EQ(installed_and_selected_ids(context), (std::vector<util::Uuid>{id(1), id(3)}));
    // The selection repeats 2 and shares 3 with the installed modules; each still appears once, in
    // ascending order of id.
    context.config.products = config::BundleInput{{id(2), id(3), id(2)}, nullptr};
    EXPECT_EQ(installed_and_selected_ids(context), (std::vector<util::Uuid>{id(1), id(2), id(3)}));
}

// Without a forecast the estimate is 180 for each chart, 90 for each operator and 60 on top, so A
// takes 720 + 180 + 60 = 960 when the releases are not known. With them it takes 785, which is 175
// less: one deployed chart counted as 5 instead of 180.
TEST(DeployOrder, Estimates) {
    const Bundle catalogue = example_catalogue();
    auto index = index_bundles(catalogue.bundles);
    ASSERT_TRUE(index);
    const std::optional<context::DeployedCharts> deployed = example::releases();
    const struct {
        const char* module;
        std::uint64_t with_releases;
        std::uint64_t without_releases;
    } cases[] = {
        {example::a, 785, 180 * 4 + 90 * 2 + 60},
        {example::b, 455, 600},
        {example::b1, 71, 100},
        {example::c, 150, 150},
        {example::d, 42, 42},
        {example::e, 10, 1000},
    };
    for (const auto& c : cases) {
        // The inner star unwraps what find_bundle returns, which then subscripts by_id; the outer
        // one follows the pointer stored there.
        const BundleDeployer& m = *index->by_id[*find_bundle(*index, example::id(c.module))];
        EXPECT_EQ(estimate_bundle_seconds(m, deployed), c.with_releases) << m.name;
        EXPECT_EQ(estimate_bundle_seconds(m, std::nullopt), c.without_releases) << m.name;
    }
}

// One module is built up step by step, so each expectation depends on the lines before it. The
// first is 3 x 90 + 60 = 330, and setting a forecast then replaces that sum altogether.
TEST(DeployOrder, EstimateEdgeCases) {
    BundleDeployer m;
    m.namespace_ = "ns";
    m.operators.resize(3);
    EXPECT_EQ(estimate_bundle_seconds(m, context::DeployedCharts{}), 90 * 3 + 60) << "no charts, no forecast";
    m.forecast = 77;
    EXPECT_EQ(estimate_bundle_seconds(m, context::DeployedCharts{}), 77u) << "no charts, a forecast";

    for (int i = 0; i < 3; ++i) {
        Chart chart;
        chart.name = "c" + std::to_string(i);
        chart.version = "1";
        m.charts.push_back(chart);
    }
    // With three charts, multiplying this forecast by the number still to deploy before dividing
    // would overflow 64 bits. The expected result is the exact maximum, so rounding would show as
    // well.
    m.forecast = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(estimate_bundle_seconds(m, context::DeployedCharts{}), std::numeric_limits<std::uint64_t>::max())
        << "the whole forecast when nothing is deployed, however large";
    // Each entry holds a release name, a namespace, and the chart name joined to its version. The
    // release names differ from the chart names, so a match has to come from the namespace and
    // text such as "c0-1".
    const context::DeployedCharts all{{"r0", "ns", "c0-1"}, {"r1", "ns", "c1-1"}, {"r2", "ns", "c2-1"}};
    EXPECT_EQ(estimate_bundle_seconds(m, all), 15u) << "every chart deployed: 5 x N whatever the forecast";
}

TEST(DeployOrder, KubectlToolAndReplaceAll) {
    const auto tool = kubectl_tool();
    EXPECT_EQ(tool.name, "kubectl");
    EXPECT_EQ(tool.version_args, (std::vector<std::string>{"version", "--client"}));
    EXPECT_EQ(tool.min_version, "1.32.0");
    // The expected value is built in the field's own type, so the comparison covers the kind of
    // install as well as the address. The version in that address has to move together with
    // min_version.
    EXPECT_EQ(tool.install, (decltype(tool.install){executors::ToolRequirement::ExecutableUrl{
                                "https://dl.k8s.io/release/v1.32.0/bin/linux/amd64/kubectl"}}));

    // Replacement runs from left to right and does not look again at text it has written. In "aaa"
    // the first two letters become "b" and the third is left, giving "ba"; a replacement that
    // contains the pattern, as with "{v}{v}", would otherwise never finish.
    const struct {
        const char *text, *pattern, *replacement, *out;
    } cases[] = {
        {"{v}/{v}", "{v}", "1", "1/1"},
        {"aaa", "aa", "b", "ba"},
        {"none here", "{v}", "1", "none here"},
        {"{v}", "{v}", "{v}{v}", "{v}{v}"},
        {"", "x", "y", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(installer_commons::util::replace_all(c.text, c.pattern, c.replacement), c.out) << c.text;
}
