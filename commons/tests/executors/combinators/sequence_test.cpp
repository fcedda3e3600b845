/*
 * Runs run_sequence over scripted fake executors and checks two traces of a run: the shared
 * journal of what executed, and the captured log records. Pipeline builds the children and gives
 * them one journal, so execution order can be compared across them. Each test creates its
 * LogCapture before the first run, because the expected records must hold that run's lines.
 */
#include "executors/combinators/sequence.h"

#include <gtest/gtest.h>

#include "executors/fake_executor.h"
#include "installer/utils/ssh/log_capture.h"

using installer_commons::context::InstallContext;
using installer_commons::executors::ExecutorPtr;
using installer_commons::executors::combinators::run_sequence;

namespace {

const std::string target = "info installer_commons::executors::combinators::sequence: ";

struct Pipeline {
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::vector<ExecutorPtr> children;

    // The child's own journal is replaced by the pipeline's, so entries from several children land
    // in one list. The returned reference stays valid when children grows, because the vector
    // moves the owning pointers and not the heap objects.
    qv_test::FakeExecutor& add(std::string name, bool enabled = true, std::optional<std::string> failure = {}) {
        auto child = std::make_unique<qv_test::FakeExecutor>();
        child->display_name = std::move(name);
        child->is_enabled = enabled;
        child->failure = std::move(failure);
        child->journal = journal;
        auto& ref = *child;
        children.push_back(std::move(child));
        return ref;
    }
};

}  // namespace

TEST(Sequence, RunsEnabledChildrenInOrderAndLogsOmittedOnes) {
    Pipeline p;
    p.add("First");
    p.add("Second", false);
    p.add("Third");
    InstallContext context;
    qv_test::LogCapture log;
    ASSERT_TRUE(run_sequence(p.children, context));
    EXPECT_EQ(*p.journal, (std::vector<std::string>{"execute First", "execute Third"}));
    EXPECT_EQ(log.records(), (std::vector<std::string>{target + "Executor: First started",
                                                       target + "Executor: Second omitted",
                                                       target + "Executor: Third started"}));
}

// The sequence stops at the first failure, so the disabled Third gets no "omitted" line either.
TEST(Sequence, FirstFailureEndsTheSequenceWithTheChildsErrorUnchanged) {
    Pipeline p;
    p.add("First", true, "boom");
    p.add("Second");
    p.add("Third", false);
    InstallContext context;
    qv_test::LogCapture log;
    auto result = run_sequence(p.children, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "boom");
    EXPECT_EQ(result.error().cause(), nullptr);
    EXPECT_EQ(*p.journal, (std::vector<std::string>{"execute First"}));
    EXPECT_EQ(log.records(), (std::vector<std::string>{target + "Executor: First started"}));
}

TEST(Sequence, EmptyOrAllDisabledSucceedsWithoutCompletionLine) {
    Pipeline p;
    InstallContext context;
    qv_test::LogCapture log;
    EXPECT_TRUE(run_sequence(p.children, context));
    p.add("Only", false);
    EXPECT_TRUE(run_sequence(p.children, context));
    // One capture covers both runs, so the single record also proves that the empty run logged
    // nothing.
    EXPECT_EQ(log.records(), (std::vector<std::string>{target + "Executor: Only omitted"}));
    EXPECT_TRUE(p.journal->empty());
}
