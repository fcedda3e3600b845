/*
 * Checks a version request end to end against a local API server: the right bearer token must
 * arrive in the Authorization header, and a wrong one must come back as a readable 401 error.
 */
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
    // The client config names no CA of its own, so trust in the test server has to come from this
    // variable, set before any client exists.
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
