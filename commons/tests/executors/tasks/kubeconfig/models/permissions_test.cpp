/*
 * Runs the permission check against a scripted Kubernetes API server and judges it by three
 * things: the returned result, the log records and the access reviews the server received. Most
 * tests go through `validate_permissions`, which connects, logs the server version and then asks
 * for each required permission; one test calls the client and the check directly. The server is
 * shared by the fixture's tests, so its answers and request log are reset before each. Rows are
 * compared without regard to order, while the records around them have fixed places.
 */
#include "executors/tasks/kubeconfig/models/permissions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "support/kube_api_server.h"
#include "support/sshd_fixture.h"
#include "util/log.h"

using namespace installer_commons;
using executors::tasks::kubeconfig::executors::validate_permissions;
using executors::tasks::kubeconfig::models::required_permissions;

namespace {

// These are the log targets of the two modules under test. Records from other targets, such as
// those of the HTTP client, are filtered out by them, so they must match the modules' targets
// exactly.
constexpr std::string_view setup_target = "installer_commons::executors::tasks::kubeconfig::executors::kubeconfig_setup";
constexpr std::string_view permissions_target = "installer_commons::executors::tasks::kubeconfig::models::permissions";

// Builds a record in the form the capture returns it: level, space, target, colon, space, message.
// Some tests rely on the level coming first.
std::string rec(std::string_view level, std::string_view target, std::string_view message) {
    return std::string(level) + " " + std::string(target) + ": " + std::string(message);
}

// One API for the suite; each test scripts its answers and starts from an empty request log.
class PermissionCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { api_ = new qv_test::KubeApiServer({.token = "admin-token"}); }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }
    void SetUp() override {
        // The client has to accept the server's own certificate authority, and this variable names
        // the file that OpenSSL reads its trusted authorities from. It must be set before a client
        // is created.
        env_.set("SSL_CERT_FILE", api_->ca_file().string());
        api_->set_reviews(nlohmann::json::object());
        api_->clear_requests();
        // One test expects a debug record, which the usual "info" level would drop. The filter is
        // global to the process, so TearDown sets it back.
        log::set_filter("info,installer_commons::executors::tasks::kubeconfig=debug");
    }
    void TearDown() override { log::set_filter("info"); }

    // The URL inside the token settings is the one that must be used; the second field names a
    // host that serves nothing here, so using it would make the connection fail. An empty argument
    // selects the shared server.
    config::KubernetesCluster cluster(std::string url = {}) const {
        return {"lab", "https://ignored.example",
                config::ServiceAccountToken{url.empty() ? api_->url() : url, util::SecretString("admin-token")}};
    }
    // The records of the two targets (from the `from`th on), and the row records alone.
    std::vector<std::string> records(std::size_t from = 0) const {
        // `from` counts in the unfiltered capture, not in the filtered list returned here. Callers
        // must therefore take it from `capture_.records().size()`.
        std::vector<std::string> out;
        const auto all = capture_.records();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].find(setup_target) != std::string::npos || all[i].find(permissions_target) != std::string::npos)
                out.push_back(all[i]);
        return out;
    }
    // A multiset ignores the order of the rows but still counts duplicates, so a row reported
    // twice is noticed.
    std::multiset<std::string> row_records(std::size_t from = 0) const {
        std::multiset<std::string> out;
        for (const auto& r : records(from))
            if (r.find(": Permissions granted") != std::string::npos || r.find(": Missing permissions") != std::string::npos)
                out.insert(r);
        return out;
    }
    // Builds the expected rows from the same table the check uses. Only the resource is compared,
    // not its group, so the name given must belong to a single row. An empty text leaves no row
    // out.
    static std::multiset<std::string> granted_rows_except(const std::string& resource) {
        std::multiset<std::string> out;
        for (const auto& row : required_permissions())
            if (row.resource != resource)
                out.insert(rec("info", permissions_target, "  ✓ " + row.group + "/" + row.resource + ": Permissions granted"));
        return out;
    }

    static inline qv_test::KubeApiServer* api_ = nullptr;
    // gtest creates a new fixture object for each test, so each test has its own environment guard
    // and capture; only the server outlives a test.
    qv_test::EnvGuard env_;
    qv_test::LogCapture capture_;
};

}  // namespace

TEST_F(PermissionCheck, AClusterThatGrantsEverything) {
    ASSERT_TRUE(validate_permissions(cluster()).has_value());

    const auto all = records();
    // Four opening records, 29 rows and one closing record. The number of rows and the 133
    // questions below follow from the permission table, so a change to that table needs both
    // adjusted.
    ASSERT_EQ(all.size(), 4u + 29u + 1u);
    EXPECT_EQ(std::vector(all.begin(), all.begin() + 4),
              (std::vector<std::string>{rec("info", setup_target, "Connecting to cluster: lab"),
                                        rec("info", setup_target, "✓ Connected to Kubernetes v1.31"),
                                        rec("info", setup_target, "Validating required permissions for Ansible installer script..."),
                                        rec("info", permissions_target, "  → Checking required permissions...")}));
    EXPECT_EQ(row_records(), granted_rows_except(""));
    EXPECT_EQ(all.back(), rec("info", setup_target, "✓ Installation permissions validated"));

    // 133 distinct questions, each asking exactly group, resource and verb for all namespaces.
    std::set<std::tuple<std::string, std::string, std::string>> asked;
    for (const auto& review : api_->reviews_received()) {
        EXPECT_EQ(review["apiVersion"], "authorization.k8s.io/v1");
        EXPECT_EQ(review["kind"], "SelfSubjectAccessReview");
        const auto& spec = review["spec"];
        EXPECT_EQ(spec.size(), 1u) << spec.dump();
        const auto& attributes = spec["resourceAttributes"];
        EXPECT_EQ(attributes.size(), 3u) << attributes.dump();
        asked.emplace(attributes["group"], attributes["resource"], attributes["verb"]);
    }
    EXPECT_EQ(asked.size(), 133u);
    EXPECT_TRUE(asked.contains({"", "pods", "watch"}));
    EXPECT_TRUE(asked.contains({"rbac.authorization.k8s.io", "clusterrolebindings", "escalate"}));
    EXPECT_TRUE(asked.contains({"monitoring.coreos.com", "alertmanagers", "update"}));
    // Each row has its own list of verbs: pods are asked about with "watch", service accounts are
    // not.
    EXPECT_FALSE(asked.contains({"", "serviceaccounts", "watch"}));
}

TEST_F(PermissionCheck, DeniedVerbsMarkTheirRowAndTheOthersAreStillReported) {
    struct Case {
        const char* name;
        nlohmann::json reviews;
        std::string resource;
        std::string missing_record;
    };
    // A key is group/resource/verb. The core group is empty, so its keys begin with a slash, as in
    // "/secrets/watch". An answer without a status counts as a denial of that row, not as a failed
    // request.
    const Case cases[] = {
        {"one verb denied", {{"rbac.authorization.k8s.io/clusterroles/escalate", "deny"}}, "clusterroles",
         "  ✗ rbac.authorization.k8s.io/clusterroles: Missing permissions"},
        {"an answer without status", {{"/secrets/watch", "no-status"}}, "secrets", "  ✗ /secrets: Missing permissions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api_->set_reviews(c.reviews);
        // The capture keeps growing within one test, so each case remembers where its own records
        // begin.
        const std::size_t from = capture_.records().size();
        auto result = validate_permissions(cluster());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), "Insufficient permissions: Some required resource permissions are missing");

        const auto rows = row_records(from);
        const auto all = records(from);
        auto expected_rows = granted_rows_except(c.resource);
        expected_rows.insert(rec("error", permissions_target, c.missing_record));
        EXPECT_EQ(rows, expected_rows);
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(std::vector(all.end() - 2, all.end()),
                  (std::vector<std::string>{
                      rec("error", setup_target, "All required permissions must be granted for installation."),
                      rec("error", setup_target, "Please ensure the user has cluster-admin privileges or the minimum")}));
    }
}

TEST_F(PermissionCheck, AFailedReviewEndsTheCheckAndAbandonsTheRest) {
    // One review of `nodes` is never answered; the first failure must not wait for it.
    api_->set_reviews({{"/nodes/list", "hold"},
                       {"/pods/get",
                        {{"status", 403},
                         {"reason", "Forbidden"},
                         {"message", "selfsubjectaccessreviews.authorization.k8s.io is forbidden"}}}});
    // The check is called without `validate_permissions`, so the closing records that function
    // adds don't appear and the warning can be expected as the very last one.
    auto client = executors::tasks::kubeconfig::models::create_kube_client(cluster());
    ASSERT_TRUE(client.has_value());
    auto result = executors::tasks::kubeconfig::models::check_required_permissions(*client);
    ASSERT_FALSE(result.has_value());
    const std::string error = "403 Forbidden: selfsubjectaccessreviews.authorization.k8s.io is forbidden";
    EXPECT_EQ(result.error().chain(), error);

    const auto all = records();
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         rec("debug", permissions_target, "  Could not check permission for core/pods (get): " + error)),
              1);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), rec("warning", permissions_target, "  Failed to check permissions for /pods: " + error));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.find("warning ") == 0; }), 1);
    // The row of the unanswered review must not be reported at all. For pods just the warning
    // contains "/pods:", since the debug record reads "core/pods (get):" with the verb before the
    // colon.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.find("/nodes:") != std::string::npos; }), 0);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.find("/pods:") != std::string::npos; }), 1);
}

TEST_F(PermissionCheck, FailuresBeforeTheReviews) {
    // A port nobody listens on.
    const std::string closed = "https://127.0.0.1:" + std::to_string(qv_test::free_port("127.0.0.1"));

    struct Case {
        const char* name;
        config::KubernetesCluster cluster;
        std::string message;
    };
    // The first two cases fail when the server version is requested, the third already when the
    // client is built from a file that doesn't exist. In each the outer message is general and the
    // reason is kept as the cause.
    const Case cases[] = {
        {"unreachable", cluster(closed), "Failed to get Kubernetes server version"},
        {"wrong token", {"lab", "", config::ServiceAccountToken{api_->url(), util::SecretString("nope")}},
         "Failed to get Kubernetes server version"},
        {"no client", {"lab", "", config::KubeconfigFile{"/nonexistent/kubeconfig", std::nullopt, nullptr}}, "Kubeconfig error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = capture_.records().size();
        auto result = validate_permissions(c.cluster);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        ASSERT_NE(result.error().cause(), nullptr);
        // The connection record is written before anything can fail and must stay the only one, so
        // no success is logged for a cluster that wasn't reached.
        EXPECT_EQ(records(from), std::vector<std::string>{rec("info", setup_target, "Connecting to cluster: lab")});
    }
    EXPECT_TRUE(api_->reviews_received().empty());
}

TEST(PermissionCheckVersion, TheVersionIsLoggedAsTheServerGivesIt) {
    // This test needs a server of its own, because the minor version is set when the server is
    // created. The value "30+" isn't a number and must reach the log unchanged, as v1.30+.
    qv_test::KubeApiServer api({.minor = "30+"});
    qv_test::EnvGuard env;
    env.set("SSL_CERT_FILE", api.ca_file().string());
    qv_test::LogCapture capture;
    ASSERT_TRUE(validate_permissions({"lab", "", config::ServiceAccountToken{api.url(), util::SecretString("t")}}).has_value());
    EXPECT_EQ(capture.matching("Connected to Kubernetes").size(), 1u);
    EXPECT_EQ(capture.matching("✓ Connected to Kubernetes v1.30+").size(), 1u);
}
