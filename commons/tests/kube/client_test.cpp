#include "kube/client.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/kube_api_server.h"

using namespace installer_commons;

namespace {

kube::KubeClient token_client(const qv_test::KubeApiServer& api, std::string token) {
    kube::ClientConfig config;
    config.server = api.url();
    config.bearer_token.emplace(token);
    auto client = kube::KubeClient::create(std::move(config));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return std::move(*client);
}

}  // namespace

TEST(KubeClient, VersionWithABearerTokenOverTheSystemRoots) {
    qv_test::KubeApiServer api({.token = "t0ken", .minor = "30+"});
    qv_test::EnvGuard env;
    env.set("SSL_CERT_FILE", api.ca_file().string());
    auto version = token_client(api, "t0ken").version();
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ(version->major, "1");
    EXPECT_EQ(version->minor, "30+");
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer t0ken");

    auto refused = token_client(api, "wrong").version();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "401 Unauthorized: Unauthorized");
}

TEST(KubeClient, ManyReviewsShareAFewConnections) {
    qv_test::KubeApiServer api({.reviews = {{"apps/deployments/get", "deny"}, {"apps/deployments/list", "no-status"}}});
    qv_test::EnvGuard env;
    env.set("SSL_CERT_FILE", api.ca_file().string());
    auto client = token_client(api, "t");
    auto batch = client.batch();
    const char* verbs[] = {"get", "list", "watch"};
    for (int i = 0; i < 133; ++i) batch.add(kube::access_review_request({"apps", "deployments", verbs[i % 3]}));
    std::size_t done = 0, allowed = 0;
    while (auto c = batch.next()) {
        ASSERT_TRUE(c->result.has_value()) << c->result.error().display();
        auto answer = kube::access_review_allowed(*c->result);
        ASSERT_TRUE(answer.has_value());
        ++done;
        allowed += *answer ? 1 : 0;
    }
    EXPECT_EQ(done, 133u);
    EXPECT_EQ(allowed, 44u);  // only the watch reviews
    EXPECT_LE(api.connections(), client.config().max_connections);
    EXPECT_GE(api.connections(), 1u);
}

TEST(KubeClient, ServerSideApplyOfNamespacesAndSecrets) {
    qv_test::KubeApiServer api({.objects = {{{"object", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                         {"metadata", {{"name", "web"}, {"labels", {{"team", "a"}}}}}}},
                                             {"manager", "kubectl"}}}});
    qv_test::EnvGuard env;
    env.set("SSL_CERT_FILE", api.ca_file().string());
    auto client = token_client(api, "t");
    const kube::ApplyOptions forced{"installer-test", true};

    auto missing = client.apply_secret("db", "creds", R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds","namespace":"db"}})", forced);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "404 Not Found: namespaces \"db\" not found");

    const std::string labelled = R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"web","labels":{"team":"b"}}})";
    auto conflict = client.apply_namespace("web", labelled, {"installer-test", false});
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().status(), 409);
    ASSERT_TRUE(client.apply_namespace("web", labelled, forced).has_value());
    EXPECT_EQ(api.object("namespaces/web")["object"]["metadata"]["labels"]["team"], "b");

    ASSERT_TRUE(client.apply_namespace("db", R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"db"}})", forced));
    ASSERT_TRUE(client.apply_secret("db", "creds",
                                    R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds","namespace":"db"},)"
                                    R"("type":"Opaque","stringData":{"password":"pw"}})",
                                    forced));
    EXPECT_EQ(api.object("namespaces/db/secrets/creds")["object"]["data"]["password"], "cHc=");
    const auto last = api.requests().back();
    EXPECT_EQ(last["method"], "PATCH");
    EXPECT_EQ(last["path"], "/api/v1/namespaces/db/secrets/creds?fieldManager=installer-test&force=true");
    EXPECT_EQ(last["headers"]["content-type"], "application/apply-patch+yaml");
}

TEST(KubeClient, AnAnswerThatNeverComesEndsAtTheReadLimit) {
    qv_test::KubeApiServer api({.default_review = "hold"});
    qv_test::EnvGuard env;
    env.set("SSL_CERT_FILE", api.ca_file().string());
    kube::ClientConfig config;
    config.server = api.url();
    config.timeouts.read = std::chrono::milliseconds(300);
    auto client = kube::KubeClient::create(config);
    ASSERT_TRUE(client.has_value());
    auto result = client->self_subject_access_review({"", "pods", "get"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "POST " + api.url() + "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews: no answer within 300 ms");
}
