#include <gtest/gtest.h>

#include <limits>

#include "installer/installer.h"
#include "installer/installer_fakes.h"
#include "support/env_guard.h"

using namespace installer_commons;
using runloop_test::Harness;
using std::chrono::milliseconds;

namespace {

const std::string module_a = "11111111-1111-4111-8111-111111111111";
const std::string module_b = "22222222-2222-4222-8222-222222222222";
using Lines = std::vector<std::string>;

const Lines pending_all = {"pending vm 600",         "pending k8s 2760",          "pending kubeconfig 30",
                           "pending " + module_a + " 120", "pending " + module_b + " 0"};

}  // namespace

TEST(MockInstall, PauseIsThirtyMillisecondsPerSecondWithinBounds) {
    const std::pair<std::uint64_t, long> cases[] = {
        {0, 500}, {10, 500}, {16, 500}, {17, 510}, {100, 3000}, {133, 3990}, {134, 4000},
        {std::numeric_limits<std::uint64_t>::max(), 4000},
    };
    for (const auto& [weight, ms] : cases) EXPECT_EQ(installer::mock_step_pause(weight), milliseconds(ms)) << weight;
}

TEST(MockInstall, StepsStartPauseAndCompleteOrFailAsTheVariableSays) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        Lines events;  // after the pending ones
        std::string answer;
        std::size_t pauses;
    };
    const Lines all_complete = {"started vm",         "completed vm",         "started k8s",
                                "completed k8s",      "started kubeconfig",   "completed kubeconfig",
                                "started " + module_a, "completed " + module_a, "started " + module_b,
                                "completed " + module_b};
    const Case cases[] = {
        {"unset", std::nullopt, all_complete, "", 5},
        {"by id", "k8s",
         {"started vm", "completed vm", "started k8s", "failed k8s: Mock failure for UI testing"},
         "Mock install failed at step k8s", 2},
        {"by index 0", "0", {"started vm", "failed vm: Mock failure for UI testing"}, "Mock install failed at step vm", 1},
        {"by index of a module step", "3",
         {"started vm", "completed vm", "started k8s", "completed k8s", "started kubeconfig", "completed kubeconfig",
          "started " + module_a, "failed " + module_a + ": Mock failure for UI testing"},
         "Mock install failed at step " + module_a, 4},
        {"a leading zero matches no index", "01", all_complete, "", 5},
        {"a trailing blank matches no id", "k8s ", all_complete, "", 5},
        {"a sign matches no index", "+1", all_complete, "", 5},
        {"not UTF-8", std::string("\xff\xfe"), all_complete, "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::EnvGuard env;
        if (c.variable) env.set("INSTALLER_MOCK_FAIL", *c.variable);
        else env.unset("INSTALLER_MOCK_FAIL");
        Harness h;
        h.config["autoFilledWithMockData"] = true;
        EXPECT_EQ(h.run(), c.answer);
        // No forecast, no store call, no executor run: only the events.
        EXPECT_EQ(h.take_journal(), [&] {
            Lines expected = pending_all;
            expected.insert(expected.end(), c.events.begin(), c.events.end());
            return expected;
        }());
        EXPECT_EQ(h.pauses.size(), c.pauses);
        EXPECT_TRUE(h.installer.telemetry.snapshot().steps.empty());
        EXPECT_TRUE(h.installer.context.completed_steps_hashes.empty());
    }
}

TEST(MockInstall, PausesFollowTheWeightsAndTheFailedEventNamesTheVariable) {
    qv_test::EnvGuard env;
    env.set("INSTALLER_MOCK_FAIL", module_b);
    Harness h;
    h.config["autoFilledWithMockData"] = true;
    EXPECT_EQ(h.run(), "Mock install failed at step " + module_b);
    EXPECT_EQ(h.pauses, (std::vector<milliseconds>{milliseconds(4000), milliseconds(4000), milliseconds(900),
                                                   milliseconds(3600), milliseconds(500)}));
    const auto& failed = h.reporter->events.back();
    EXPECT_EQ(failed.id, module_b);
    EXPECT_EQ(failed.name, "Installing Beta");
    EXPECT_EQ(failed.error, "Mock failure for UI testing");
    EXPECT_EQ(failed.detail, "Triggered by INSTALLER_MOCK_FAIL.");
    EXPECT_FALSE(failed.weight.has_value());
    const auto& started = h.reporter->events[5];
    EXPECT_EQ(started, (context::ProgressEvent{"vm", "Provision Virtual Machines", context::ProgressStatus::started}));
}

TEST(MockInstall, PlansWithTheSameSelectionAndKeepsTheDocument) {
    qv_test::EnvGuard env;
    env.unset("INSTALLER_MOCK_FAIL");
    Harness h;
    h.steps({"vm", "kubeconfig"});
    h.exec("kubeconfig").is_enabled = false;
    h.config["settings"]["name"] = "mocked";
    h.config["autoFilledWithMockData"] = true;
    EXPECT_EQ(h.run(), "");
    EXPECT_EQ(h.take_journal(), (Lines{"pending vm 600", "started vm", "completed vm"}));
    EXPECT_EQ(h.installer.context.config.settings.name, "mocked");
    EXPECT_EQ(h.installer.context.progress_reporter, h.reporter);
}

TEST(MockInstall, AnEmptyPlanAnswersAtOnce) {
    qv_test::EnvGuard env;
    env.set("INSTALLER_MOCK_FAIL", "0");
    Harness h;
    h.steps({});
    h.config["autoFilledWithMockData"] = true;
    EXPECT_EQ(h.run(), "");
    EXPECT_TRUE(h.take_journal().empty());
    EXPECT_TRUE(h.pauses.empty());
}
