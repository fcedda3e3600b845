/*
 * Checks how a nested module catalogue is flattened, indexed by id and turned into telemetry
 * entries for a selection. The helpers tie name, version and id together, so an expected name and
 * version pair identifies one module. The index is built from the catalogue first and then handed
 * to the collector with the selected ids.
 */
#include "executors/tasks/product/selected_bundles.h"

#include <gtest/gtest.h>

namespace {

using namespace installer_commons;
namespace product = executors::tasks::product;
using product::BundleDeployer;
using telemetry::TelemetryBundle;

util::Uuid id(int n) {
    std::array<std::uint8_t, 16> bytes{};
    // Only the last byte carries the number, so n must lie within 0 to 255; 256 would wrap to 0.
    bytes[15] = static_cast<std::uint8_t>(n);
    return util::Uuid(bytes);
}

BundleDeployer module(int n, std::string name, std::vector<BundleDeployer> children = {}) {
    BundleDeployer m;
    m.id = id(n);
    m.name = std::move(name);
    m.version = "v" + std::to_string(n);
    m.children = std::move(children);
    return m;
}

// a(1) [b(2) [c(3)], d(4)], e(5) [f(6)]
std::vector<BundleDeployer> tree() {
    return {module(1, "a", {module(2, "b", {module(3, "c")}), module(4, "d")}), module(5, "e", {module(6, "f")})};
}

TEST(FlattenBundles, TheListThenEachModulesChildren) {
    auto modules = tree();
    std::vector<std::string> names;
    for (const auto* m : product::flatten_bundles(modules)) names.push_back(m->name);
    // Siblings come before descendants, yet this is not level by level: after b and d comes b's
    // child c, and only then e's child f.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "e", "b", "d", "c", "f"}));
    EXPECT_TRUE(product::flatten_bundles({}).empty());
}

TEST(CollectSelectedBundles, InSelectionOrderSkippingUnknownIds) {
    auto modules = tree();
    auto index = product::index_catalogue_modules(modules);
    EXPECT_EQ(index.size(), 6u);
    // The unknown 99 is dropped, while the repeated 6 yields f twice.
    EXPECT_EQ(product::collect_selected_bundles(index, {id(6), id(99), id(3), id(1), id(6)}),
              (std::vector<TelemetryBundle>{{"f", "v6"}, {"c", "v3"}, {"a", "v1"}, {"f", "v6"}}));
    EXPECT_TRUE(product::collect_selected_bundles(index, {}).empty());
}

TEST(IndexCatalogueModules, ALaterModuleWithTheSameIdReplacesTheEarlier) {
    // The first top-level module's descendant shares its id with the second top-level module.
    std::vector<BundleDeployer> modules = {module(1, "first", {module(2, "nested")}), module(2, "top")};
    // The nested module is visited before top, so top is stored last and wins; the order of
    // flatten_bundles (first, top, nested) would leave nested instead.
    auto index = product::index_catalogue_modules(modules);
    EXPECT_EQ(product::collect_selected_bundles(index, {id(2)}), (std::vector<TelemetryBundle>{{"top", "v2"}}));
    std::vector<BundleDeployer> reversed = {module(2, "top"), module(1, "first", {module(2, "nested")})};
    auto index2 = product::index_catalogue_modules(reversed);
    EXPECT_EQ(product::collect_selected_bundles(index2, {id(2)}), (std::vector<TelemetryBundle>{{"nested", "v2"}}));
}

}  // namespace
