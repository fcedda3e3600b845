// The composition root's context thread: a job that throws is reported with its text.
#include "run.h"

#include <pthread.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace installer_ui {
namespace {

TEST(LargeStackThread, RunsTheJobAndReportsWhatEscapesIt) {
    const struct {
        std::function<void()> job;
        std::optional<std::string> failure;
    } cases[] = {
        {[] {}, std::nullopt},
        {[] { throw std::runtime_error("the catalogue is unreadable"); }, "the catalogue is unreadable"},
        {[] { throw 7; }, "an exception of unknown type"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_on_large_stack("job", 8 * 1024 * 1024, c.job), c.failure);

    // The job runs on its own named thread with the stack it was given.
    std::size_t stack = 0;
    char name[16] = {0};
    EXPECT_EQ(run_on_large_stack("big-stack", 8 * 1024 * 1024,
                                 [&] {
                                     pthread_attr_t attr;
                                     ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                                     pthread_attr_getstacksize(&attr, &stack);
                                     pthread_attr_destroy(&attr);
                                     pthread_getname_np(pthread_self(), name, sizeof name);
                                 }),
              std::nullopt);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "big-stack");
}

}  // namespace
}  // namespace installer_ui
