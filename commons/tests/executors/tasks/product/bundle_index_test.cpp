/*
 * Checks index_bundles and find_bundle on small hand-made module trees. module() builds a tree
 * from plain numbers, and outcome() turns the resulting index, or the cycle it reports, into one
 * line of text that a table can compare. Further tests look up positions and parents when an id
 * occurs twice, and run a very long dependency chain.
 */
#include <gtest/gtest.h>

#include "executors/tasks/product/bundle_index.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;

namespace {

// Puts n in the last byte; outcome() reads the same byte back to name a cycle, so the two must
// agree.
util::Uuid id(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = n;
    return util::Uuid(bytes);
}

BundleDeployer module(std::uint8_t n, std::vector<std::uint8_t> deps = {}, std::vector<BundleDeployer> children = {}) {
    BundleDeployer m;
    m.id = id(n);
    m.name = "m" + std::to_string(n);
    for (auto d : deps) m.dependencies.push_back(id(d));
    m.children = std::move(children);
    return m;
}

// The index order as module numbers, or "cycle at N".
std::string outcome(const std::vector<BundleDeployer>& bundles) {
    auto index = index_bundles(bundles);
    if (!index) return "cycle at " + std::to_string(index.error().bytes()[15]);
    std::string out;
    for (const auto* m : index->by_id) out += (out.empty() ? "" : " ") + m->name;
    return out;
}

}  // namespace

// Dependencies can form cycles but do not change the order: in the diamond, module 1 needs 2 and 3
// yet stays first. In the longer cycle 1 -> 2 -> 3 -> 2, module 1 leads into the ring without
// being on it, so 2 is named.
TEST(BundleIndex, OrderAndCycles) {
    const struct {
        const char* what;
        std::vector<BundleDeployer> bundles;
        std::string outcome;
    } cases[] = {
        {"empty", {}, ""},
        {"children depth first", {module(1, {}, {module(2, {}, {module(3)}), module(4)}), module(5)}, "m1 m2 m3 m4 m5"},
        {"self dependency", {module(1), module(2, {2})}, "cycle at 2"},
        {"mutual, first listed named", {module(1, {2}), module(2, {1})}, "cycle at 1"},
        {"mutual, other order", {module(2, {1}), module(1, {2})}, "cycle at 2"},
        {"diamond", {module(1, {2, 3}), module(2, {4}), module(3, {4}), module(4)}, "m1 m2 m3 m4"},
        {"unknown dependency passed over", {module(1, {9})}, "m1"},
        {"child depends on its parent", {module(1, {}, {module(2, {1})})}, "m1 m2"},
        {"longer cycle entered in index order", {module(1, {2}), module(2, {3}), module(3, {2})}, "cycle at 2"},
        {"cycle through a child", {module(1, {}, {module(2, {3})}), module(3, {2})}, "cycle at 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bundles), c.outcome) << c.what;
}

TEST(BundleIndex, LookupParentsAndRepeatedIds) {
    auto first = module(1, {}, {module(2)});
    auto second = module(1, {}, {module(3)});
    second.name = "second";
    std::vector<BundleDeployer> bundles{first, module(4), second};
    auto index = index_bundles(bundles);
    ASSERT_TRUE(index);
    EXPECT_EQ(find_bundle(*index, id(1)), 0u);
    // The later module with id 1 takes over slot 0 from the first one, yet the children of both
    // stay indexed: 2 at position 1, and 3 at position 3, after 4.
    EXPECT_EQ(index->by_id[0]->name, "second");
    EXPECT_EQ(find_bundle(*index, id(2)), 1u);
    EXPECT_EQ(find_bundle(*index, id(4)), 2u);
    EXPECT_EQ(find_bundle(*index, id(3)), 3u);
    EXPECT_EQ(find_bundle(*index, id(9)), std::nullopt);
    EXPECT_EQ(index->parent_of.at(id(2)), id(1));
    EXPECT_EQ(index->parent_of.at(id(3)), id(1));
    EXPECT_FALSE(index->parent_of.contains(id(4)));
}

TEST(BundleIndex, LongDependencyChain) {
    // A chain of 20,000 modules stays off the call stack.
    std::vector<BundleDeployer> chain;
    for (int i = 0; i < 20000; ++i) {
        BundleDeployer m;
        std::array<std::uint8_t, 16> bytes{};
        // i spans two bytes, high byte first: 19999 is 0x4E1F, giving 0x4E and 0x1F. Byte 2 keeps
        // the id for i = 0 from being all zeros.
        bytes[0] = static_cast<std::uint8_t>(i >> 8);
        bytes[1] = static_cast<std::uint8_t>(i);
        bytes[2] = 1;
        m.id = util::Uuid(bytes);
        if (i > 0) m.dependencies.push_back(chain.back().id);
        chain.push_back(std::move(m));
    }
    EXPECT_TRUE(index_bundles(chain));
    // Closes the ring: starting from the first module, a walk must now pass through all the others
    // before it meets the start again.
    chain.front().dependencies.push_back(chain.back().id);
    auto cycle = index_bundles(chain);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error(), chain.front().id);

}
