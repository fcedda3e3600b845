#include "util/child_process.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

using namespace installer_commons;
using util::ChildCommand;

namespace {

ChildCommand sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, std::chrono::seconds(20)}; }

}  // namespace

TEST(ChildProcess, CollectsBothStreamsWholeAndConcurrently) {
    // More than a pipe buffer on each stream, interleaved: reading one after the other would hang.
    auto run = util::run_child(sh("i=0; while [ $i -lt 3000 ]; do echo out-line-$i-xxxxxxxxxxxxxxxx; "
                                  "echo err-line-$i-xxxxxxxxxxxxxxxx >&2; i=$((i+1)); done; exit 7"));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 7);
    EXPECT_FALSE(run->success());
    EXPECT_EQ(std::count(run->stdout_bytes.begin(), run->stdout_bytes.end(), '\n'), 3000);
    EXPECT_EQ(std::count(run->stderr_bytes.begin(), run->stderr_bytes.end(), '\n'), 3000);
    EXPECT_TRUE(run->stdout_bytes.starts_with("out-line-0-"));
}

TEST(ChildProcess, EnvironmentOverridesAndNoInput) {
    qv_test::EnvGuard env;
    env.set("QV_CHILD_A", "installer").set("QV_CHILD_B", "kept");
    auto command = sh("printf '%s|%s|' \"$QV_CHILD_A\" \"$QV_CHILD_B\"; cat; echo end");
    command.env = {{"QV_CHILD_A", "override"}};
    auto run = util::run_child(command);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->success());
    EXPECT_EQ(run->stdout_bytes, "override|kept|end\n");
}

TEST(ChildProcess, ExitOfTheProgramEndsTheWaitEvenWhenItsChildKeepsThePipes) {
    const auto start = std::chrono::steady_clock::now();
    auto run = util::run_child(sh("sleep 5 & echo started"));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->stdout_bytes, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ChildProcess, SignalsStartFailuresAndTheLimit) {
    auto signalled = util::run_child(sh("kill -KILL $$"));
    ASSERT_TRUE(signalled.has_value());
    EXPECT_EQ(signalled->exit_code, std::nullopt);
    EXPECT_EQ(signalled->signal, 9);

    auto missing = util::run_child({"/nonexistent/program", {}, {}, std::nullopt});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, util::ChildError::Kind::Start);
    EXPECT_EQ(missing.error().system_text, "No such file or directory");

    auto command = sh("trap '' TERM; sleep 10");
    command.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto hung = util::run_child(command);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().kind, util::ChildError::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}
