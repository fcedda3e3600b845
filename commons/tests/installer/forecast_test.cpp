/*
 * Exercises the deployed-chart forecast that decides whether a chart counts as already installed
 * when a run is planned. Some tests call the forecast directly, the others go through a whole run
 * and read the journal. Each puts a scripted helm on PATH, or none at all, prepares the store and
 * the recorded cluster, and then checks the context's set, the log lines and whether helm was
 * started. An absent set means that nothing is known, while an empty set means that helm listed no
 * charts.
 */
#include <gtest/gtest.h>

#include "executors/tasks/product/models/helm_standin.h"
#include "installer/installer.h"
#include "installer/installer_fakes.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "util/log.h"

using namespace installer_commons;
using context::HelmListEntry;
using helm_test::HelmStandIn;
using runloop_test::Harness;

namespace {

using Lines = std::vector<std::string>;
// Shared by the forecast and the run loop, so forecast_logs() also returns the loop's own lines
// once a test goes through h.run().
const std::string target = "installer_commons::installer::installer: ";
const std::string helm_target = "installer_commons::executors::tasks::product::models::helm_client: ";

config::KubernetesCluster token_cluster() {
    return {"prod", "https://10.0.0.1:6443", config::ServiceAccountToken{"https://10.0.0.1:6443", util::SecretString("t")}};
}

class Forecast : public ::testing::Test {
protected:
    // Most outcomes checked here are logged at debug level and would not be captured under the
    // info filter that TearDown sets.
    void SetUp() override { log::set_filter("debug"); }
    void TearDown() override { log::set_filter("info"); }

    // A harness whose store says a run exists and whose run state records a cluster; the
    // context starts with a set from an earlier forecast.
    Harness& recorded_cluster() {
        // The fake store never changes this flag itself, so without this line the forecast stops
        // at "No previous installation".
        h.store->state_exists = true;
        h.installer.context.state.kubernetes_cluster = token_cluster();
        // Gives each test something to lose: a missing set afterwards proves that the forecast
        // cleared it, not that it was never there.
        h.installer.context.deployed_charts = context::DeployedCharts{{"old", "old", "old-1"}};
        return h;
    }
    Lines forecast_logs() const {
        Lines out;
        for (const auto& r : logs.records())
            if (r.find(target) != std::string::npos) out.push_back(r);
        return out;
    }

    qv_test::LogCapture logs;
    qv_test::EnvGuard env;
    Harness h;
};

}  // namespace

TEST_F(Forecast, WithoutAnEarlierRunHelmIsNeverStarted) {
    HelmStandIn helm("echo '[]'");
    env.set("PATH", helm.path_value());
    // The cluster is recorded while state_exists keeps its default of false, so the store's answer
    // alone decides this case.
    h.installer.context.state.kubernetes_cluster = token_cluster();
    h.installer.context.deployed_charts = context::DeployedCharts{};
    installer::forecast_deployed_charts(h.installer);
    EXPECT_FALSE(helm.ran());
    EXPECT_FALSE(h.installer.context.deployed_charts.has_value());
    EXPECT_EQ(forecast_logs(), (Lines{"debug " + target + "No previous installation — forecasting every chart as new"}));
}

TEST_F(Forecast, WithoutARecordedClusterHelmIsNeverStarted) {
    HelmStandIn helm("echo '[]'");
    env.set("PATH", helm.path_value());
    recorded_cluster();
    // The reverse of the test above: the store reports an earlier run, but there is no cluster to
    // ask.
    h.installer.context.state.kubernetes_cluster.reset();
    installer::forecast_deployed_charts(h.installer);
    EXPECT_FALSE(helm.ran());
    EXPECT_FALSE(h.installer.context.deployed_charts.has_value());
    EXPECT_EQ(forecast_logs(),
              (Lines{"debug " + target + "No Kubernetes cluster in state yet — forecasting every chart as new"}));
}

TEST_F(Forecast, AnEmptyListingGivesAnEmptySet) {
    HelmStandIn helm("echo '[]'");
    env.set("PATH", helm.path_value());
    recorded_cluster();
    installer::forecast_deployed_charts(h.installer);
    // The set must be present and empty. A missing one would mean that the forecast had failed or
    // been skipped.
    ASSERT_TRUE(h.installer.context.deployed_charts.has_value());
    EXPECT_TRUE(h.installer.context.deployed_charts->empty());
    EXPECT_EQ(forecast_logs(), (Lines{"debug " + target + "Forecasting against 0 deployed chart(s)"}));
    EXPECT_EQ(logs.matching(helm_target + "Found"), (Lines{"debug " + helm_target + "Found 0 deployed Helm chart(s)"}));
    EXPECT_EQ(logs.matching(helm_target + "Executing"),
              (Lines{"debug " + helm_target + "Executing: " + (helm.bin() / "helm").string() + " with args"}));
}

TEST_F(Forecast, AReleaseListedTwiceCountsOnce) {
    HelmStandIn helm(
        R"(echo '[{"name":"a","namespace":"n","chart":"a-1"},{"name":"a","namespace":"n","chart":"a-1"}]')");
    env.set("PATH", helm.path_value());
    recorded_cluster();
    installer::forecast_deployed_charts(h.installer);
    // The two entries agree in name, namespace and chart, so they collapse into one. Both log
    // lines below count 1, so the client also counts after the duplicates are gone.
    EXPECT_EQ(h.installer.context.deployed_charts, (context::DeployedCharts{{"a", "n", "a-1"}}));
    EXPECT_EQ(forecast_logs(), (Lines{"debug " + target + "Forecasting against 1 deployed chart(s)"}));
    EXPECT_EQ(logs.matching(helm_target + "Found"), (Lines{"debug " + helm_target + "Found 1 deployed Helm chart(s)"}));
}

TEST_F(Forecast, FailuresAreWarnedAndForgetAnEarlierSet) {
    // The first script fails with text on stderr, whose trailing newline stays in the warning
    // before the closing parenthesis. The second exits normally but its entry lacks a namespace:
    // in [{"name":"a"}] the object's closing brace is character 13, hence "column 13".
    const std::pair<std::string, std::string> cases[] = {
        {"echo 'Error: Kubernetes cluster unreachable' >&2; exit 1",
         "Could not list the deployed charts (Failed to list deployed Helm charts: Error: Kubernetes cluster "
         "unreachable\n) — forecasting every chart as new"},
        {"echo '[{\"name\":\"a\"}]'",
         "Could not list the deployed charts (missing field `namespace` at line 1 column 13) — forecasting every chart "
         "as new"},
    };
    for (const auto& [body, warning] : cases) {
        SCOPED_TRACE(body);
        HelmStandIn helm(body);
        env.set("PATH", helm.path_value());
        // Called again in each round because the previous round cleared the set that this one must
        // see cleared.
        recorded_cluster();
        installer::forecast_deployed_charts(h.installer);
        EXPECT_TRUE(helm.ran());
        EXPECT_FALSE(h.installer.context.deployed_charts.has_value());
        // The capture spans both rounds, so the last match is the one that belongs to this case.
        EXPECT_EQ(logs.matching(target + "Could not").back(), "warning " + target + warning);
    }
}

TEST_F(Forecast, HelmMissingFromPathIsWarnedAndTheRunGoesOn) {
    helm_test::TempDir empty_bin, tmp;
    // PATH holds just an empty directory, so no helm installed on the machine can be picked up.
    // The private TMPDIR lets the test see that no file stays behind.
    env.set("PATH", empty_bin.path.string()).set("TMPDIR", tmp.path.string());
    recorded_cluster();
    h.steps({"vm"});
    // An empty answer means success: a failed forecast costs only the estimate, not the run.
    EXPECT_EQ(h.run(), "");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
    EXPECT_FALSE(h.installer.context.deployed_charts.has_value());
    // The first line is taken because the loop logs under the same target later. It also shows
    // that the forecast comes before the executors.
    EXPECT_EQ(forecast_logs().front(),
              "warning " + target + "Could not create a Helm client to list deployed charts: Helm binary not found in PATH");
}

TEST_F(Forecast, AHungHelmEndsAtTheTimeLimit) {
    // With exec the sleep replaces the shell, so the process that has to be ended is the sleep
    // itself and not a child of it.
    HelmStandIn helm("exec sleep 30");
    env.set("PATH", helm.path_value());
    recorded_cluster();
    const auto start = std::chrono::steady_clock::now();
    installer::forecast_deployed_charts(h.installer, std::chrono::seconds(1));
    // The limit is 1 second and the script would last 30. A bound of 20 leaves room for a slow
    // machine and still proves that the sleep was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(h.installer.context.deployed_charts.has_value());
    EXPECT_EQ(forecast_logs(),
              (Lines{"warning " + target +
                     "Could not list the deployed charts (Failed to list deployed Helm charts after 1 seconds) — "
                     "forecasting every chart as new"}));
}

TEST_F(Forecast, TheRunPlansWithTheForecastAndTheKubeconfigGoesWithIt) {
    HelmStandIn helm(R"(echo '[{"name":"alpha","namespace":"apps","chart":"alpha-1.0.0"}]')");
    helm_test::TempDir tmp;
    env.set("PATH", helm.path_value()).set("TMPDIR", tmp.path.string());
    recorded_cluster();
    h.steps({"bundle"});
    // Like the product executor: a chart already deployed is estimated far shorter.
    h.exec("bundle").plan = [](const context::InstallContext& c) {
        // Yields 10 only if the listed release reached the context before the steps were planned;
        // a missing set or a missing entry yields 300.
        const bool deployed = c.deployed_charts && c.deployed_charts->contains(HelmListEntry{"alpha", "apps", "alpha-1.0.0"});
        return std::vector<executors::ExecutorStep>{{"m", "Installing Alpha", deployed ? 10u : 300u}};
    };
    EXPECT_EQ(h.run(), "");
    const auto journal = h.take_journal();
    // Guards the two index accesses below, which would otherwise read past the end of a short
    // journal.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0], "has_state");
    EXPECT_EQ(journal[1], "pending m 10");
    EXPECT_TRUE(helm.ran());
    // The temporary kubeconfig of the listing is gone once the forecast is over.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));

    // A second run after the cluster became unreachable does not reuse the first set.
    HelmStandIn broken("echo 'Error: unreachable' >&2; exit 1");
    // The recorded cluster and state_exists are still in place from the first run, so the second
    // run does ask helm again and meets the failure.
    env.set("PATH", broken.path_value());
    EXPECT_EQ(h.run(), "");
    // take_journal() emptied the journal after the first run, so index 1 is again the first
    // pending line, now with the estimate for a new chart.
    EXPECT_EQ(h.take_journal()[1], "pending m 300");
}

TEST_F(Forecast, AMockRunNeverForecasts) {
    HelmStandIn helm("echo '[]'");
    // Unset so that the result does not depend on the environment the tests are started from.
    env.set("PATH", helm.path_value()).unset("INSTALLER_MOCK_FAIL");
    recorded_cluster();
    h.steps({"vm"});
    // The flag has to be a JSON boolean; the string "true" leads to a real install, as a run loop
    // test shows.
    h.config["autoFilledWithMockData"] = true;
    EXPECT_EQ(h.run(), "");
    EXPECT_FALSE(helm.ran());
    // There is no "has_state", no "save" and no "run vm": a mock run reports progress without
    // asking the store or executing the step.
    EXPECT_EQ(h.take_journal(), (Lines{"pending vm 600", "started vm", "completed vm"}));
    // The earlier set is left as it was.
    EXPECT_EQ(h.installer.context.deployed_charts, (context::DeployedCharts{{"old", "old", "old-1"}}));
}
