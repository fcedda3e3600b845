/*
 * Runs the code that labels namespaces and applies provider secrets against a loopback Kubernetes
 * API, then checks the requests sent and the objects the server holds. One server serves the
 * suite, and each test reaches it through its context or through a client made from the same
 * record. A test may set routes that make chosen requests fail; the request log then shows what
 * was sent, in what order and where it stopped. SetUp clears the log and the routes but has no
 * step for stored objects, so the tests use different names.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "context/install_context.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/product/namespace_label.h"
#include "executors/tasks/product/secret_provider/apply_provider_secret.h"
#include "support/env_guard.h"
#include "support/kube_api_server.h"
#include "util/log.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using namespace installer_commons::executors::tasks::product::secret_provider;
using nlohmann::json;

namespace {

// Written out here instead of taken from the code under test, so a change of the key shows up as a
// failure.
const std::string label_key = "quorvane.io/tls-replicate-here";

// One loopback API for the suite; each test starts with an empty request log.
class ClusterObjects : public testing::Test {
protected:
    // json::array makes the outer braces a list with one stored object. The namespace shared
    // starts with the label set to false by another manager, so the installer can change it only
    // by forcing the conflict.
    static void SetUpTestSuite() {
        qv_test::KubeApiServer::Options options;
        options.token = "t0ken";
        options.objects = json::array({{{"manager", "kubectl"},
                                        {"object",
                                         {{"apiVersion", "v1"},
                                          {"kind", "Namespace"},
                                          {"metadata",
                                           {{"name", "shared"},
                                            {"labels", {{"team", "ops"}, {label_key, "false"}}},
                                            {"annotations", {{"note", "kept"}}}}}}}}});
        api_ = new qv_test::KubeApiServer(options);
        env_ = new qv_test::EnvGuard;
        // The client must find the server's CA to accept the connection, so this has to be set
        // before a client is made.
        env_->set("SSL_CERT_FILE", api_->ca_file().string());
    }
    static void TearDownTestSuite() {
        delete env_;
        delete api_;
    }
    // gtest builds a new fixture object for each test, so context_ is fresh and only the shared
    // server needs clearing. Routes go too, or a refusal set by one test would reach the next.
    void SetUp() override {
        api_->clear_requests();
        api_->set_routes(json::object());
        context_.state.kubernetes_cluster = record(api_->url());
    }

    // The token must be the one the server was started with. The URL is a parameter so that a test
    // can also pass one from which no client can be made.
    static config::KubernetesCluster record(const std::string& url) {
        return {"lab", "", config::ServiceAccountToken{url, util::SecretString("t0ken")}};
    }
    // apply_provider_secret takes a client, not a context. Making one sends no request: three
    // applies below log exactly six.
    kube::KubeClient client() {
        auto c = executors::tasks::kubeconfig::models::create_kube_client(record(api_->url()));
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    // "METHOD path" of each request received.
    static std::vector<std::string> request_lines() {
        std::vector<std::string> out;
        // The path includes the query, so comparing these lines also checks the field manager and
        // force=true.
        for (const auto& r : api_->requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }

    static qv_test::KubeApiServer* api_;
    static qv_test::EnvGuard* env_;
    context::InstallContext context_ = context::new_install_context(config::default_config(), "");
};

qv_test::KubeApiServer* ClusterObjects::api_ = nullptr;
qv_test::EnvGuard* ClusterObjects::env_ = nullptr;

// Each call sends one PATCH without looking first, so the third call, which changes nothing, still
// adds a request and a log line.
TEST_F(ClusterObjects, NamespaceLabelIsAppliedByForce) {
    EXPECT_EQ(tls_replication_label_key(), label_key);
    std::vector<std::string> logged;
    // The target is checked so that messages from other modules are not collected. The listener
    // writes into a local vector and must not outlive it.
    log::set_listener([&](std::string_view target, log::Level, std::string_view message) {
        if (target == "installer_commons::executors::tasks::product::namespace_label") logged.emplace_back(message);
    });
    ASSERT_TRUE(ensure_namespace_labels("web", context_));
    ASSERT_TRUE(ensure_namespace_labels("shared", context_));
    ASSERT_TRUE(ensure_namespace_labels("shared", context_));  // again: nothing changes
    log::set_listener(nullptr);

    const auto requests = api_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "PATCH");
    EXPECT_EQ(requests[0]["path"], "/api/v1/namespaces/web?fieldManager=installer-namespace-label&force=true");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/apply-patch+yaml");
    // Parsed before comparing, so key order and spacing do not count. JSON is also valid YAML, so
    // it may be sent as apply-patch+yaml.
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
              json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"labels":{")" + label_key +
                          R"(":"true"},"name":"web"}})"));
    EXPECT_EQ(api_->object("namespaces/web")["object"]["metadata"]["labels"], json({{label_key, "true"}}));
    // Another manager's value is taken over; its other labels and annotations stay.
    const auto shared = api_->object("namespaces/shared")["object"]["metadata"];
    EXPECT_EQ(shared["labels"], json({{"team", "ops"}, {label_key, "true"}}));
    EXPECT_EQ(shared["annotations"], json({{"note", "kept"}}));
    EXPECT_EQ(logged, (std::vector<std::string>{"✓ Ensured namespace 'web' with label '" + label_key + "=true'",
                                                "✓ Ensured namespace 'shared' with label '" + label_key + "=true'",
                                                "✓ Ensured namespace 'shared' with label '" + label_key + "=true'"}));
}

// chain() joins an error and its causes with ": ", from the outermost inwards. The first two cases
// fail before a namespace is handled, so their texts name none. The name ../x is refused before
// any request, as it would otherwise become part of the URL path.
TEST_F(ClusterObjects, NamespaceLabelFailures) {
    const std::string with_label = "' with label '" + label_key + "=true': ";
    // Route keys carry no query, although the logged paths do.
    api_->set_routes({{"PATCH /api/v1/namespaces/locked",
                       {{"status", 403},
                        {"body", {{"kind", "Status"}, {"message", "namespaces \"locked\" is forbidden"},
                                  {"reason", "Forbidden"}, {"code", 403}}}}}});
    struct Case {
        const char* name;
        std::optional<config::KubernetesCluster> cluster;
        const char* namespace_name;
        std::string expected;
    };
    const Case cases[] = {
        {"no cluster record", std::nullopt, "web", "Kubernetes cluster not found in context"},
        {"no client", record(""), "web", "Failed to create Kubernetes client: Invalid server URL: "},
        {"not a namespace name", record(api_->url()), "../x",
         "Failed to ensure namespace '../x" + with_label + "invalid namespace name \"../x\": a namespace name must be at "
         "most 63 lower-case letters, digits or '-', starting and ending with a letter or digit"},
        {"refused", record(api_->url()), "locked",
         "Failed to ensure namespace 'locked" + with_label + "403 Forbidden: namespaces \"locked\" is forbidden"},
    };
    for (const auto& c : cases) {
        context_.state.kubernetes_cluster = c.cluster;
        auto result = ensure_namespace_labels(c.namespace_name, context_);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().chain(), c.expected) << c.name;
    }
    // Only the refused one reached the server.
    EXPECT_EQ(request_lines(),
              std::vector<std::string>{"PATCH /api/v1/namespaces/locked?fieldManager=installer-namespace-label&force=true"});
}

// The second chart has no namespace and falls back to the module's b, which the operator uses as
// well. The parts together give a, b and c, and b is sent only once. The sorted order fixes which
// namespaces are done before a failure.
TEST_F(ClusterObjects, BundleNamespacesInSortedOrderUntilTheFirstFailure) {
    BundleDeployer module;
    module.namespace_ = "b";
    module.charts.resize(3);
    module.charts[0].namespace_ = "a";
    module.charts[2].namespace_ = "c";  // the second chart has the module's
    module.operators.resize(1);
    module.operators[0].namespace_ = "b";
    ASSERT_TRUE(ensure_bundle_namespaces(module, context_));
    const std::string query = "?fieldManager=installer-namespace-label&force=true";
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"PATCH /api/v1/namespaces/a" + query,
                                                         "PATCH /api/v1/namespaces/b" + query,
                                                         "PATCH /api/v1/namespaces/c" + query}));

    // Empties the log so that the last count covers the second run alone: a succeeds, b gets the
    // 500, and the run stops there.
    api_->clear_requests();
    api_->set_routes({{"PATCH /api/v1/namespaces/b", {{"status", 500}, {"body", {{"message", "etcd is down"}}}}}});
    auto failed = ensure_bundle_namespaces(module, context_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to ensure bundle namespaces");
    ASSERT_NE(failed.error().cause(), nullptr);
    // The bundle step adds this layer itself; the message of ensure_namespace_labels also names
    // the label, as the failure test above shows.
    EXPECT_EQ(failed.error().cause()->message(), "Failed to ensure namespace 'b'");
    EXPECT_EQ(request_lines().size(), 2u);  // c is not touched
}

// Checks nothing, so tests can also pass names that are to be refused.
SecretSpec spec(std::string ns, std::string name, SecretType type, TextMap annotations = {}, TextMap labels = {}) {
    SecretSpec s;
    s.namespace_ = std::move(ns);
    s.name = std::move(name);
    s.type = type;
    s.annotations = std::move(annotations);
    s.labels = std::move(labels);
    return s;
}

SecretData data_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    SecretData data;
    for (const auto& [key, value] : entries) data.emplace(key, util::SecretString(value));
    return data;
}

// The namespace goes first because Kubernetes refuses a secret whose namespace does not exist.
// Applying again is no special case: both requests are sent once more, and the stored object takes
// the new values.
TEST_F(ClusterObjects, ProviderSecretAppliesNamespaceThenSecret) {
    auto c = client();
    ASSERT_TRUE(apply_provider_secret(c, spec("ingress-nginx", "manual-tls", SecretType::tls, {{"source", "manual"}},
                                              {{"app.kubernetes.io/managed-by", "installer"}}),
                                      data_of({{"tls.crt", "CERT"}, {"tls.key", "KEY"}})));
    ASSERT_TRUE(apply_provider_secret(c, spec("quorvane", "smtp", SecretType::opaque), data_of({{"host", "mail"}})));
    // Again with changed data: one object, the new values.
    ASSERT_TRUE(apply_provider_secret(c, spec("quorvane", "smtp", SecretType::opaque), data_of({{"host", "mail2"}})));

    const auto requests = api_->requests();
    ASSERT_EQ(requests.size(), 6u);
    const std::string query = "?fieldManager=installer-secret-provider&force=true";
    // The namespace body has no labels, and the field manager is not the one used for the
    // replication label. Under server-side apply a manager gives up only fields it owns, so this
    // does not remove a label set by the other.
    const std::pair<std::string, std::string> expected[] = {
        {"/api/v1/namespaces/ingress-nginx" + query,
         R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ingress-nginx"}})"},
        {"/api/v1/namespaces/ingress-nginx/secrets/manual-tls" + query,
         R"({"apiVersion":"v1","kind":"Secret","metadata":{"annotations":{"source":"manual"},)"
         R"("labels":{"app.kubernetes.io/managed-by":"installer"},"name":"manual-tls","namespace":"ingress-nginx"},)"
         R"("stringData":{"tls.crt":"CERT","tls.key":"KEY"},"type":"kubernetes.io/tls"})"},
        {"/api/v1/namespaces/quorvane" + query, R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"quorvane"}})"},
        {"/api/v1/namespaces/quorvane/secrets/smtp" + query,
         R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"smtp","namespace":"quorvane"},)"
         R"("stringData":{"host":"mail"},"type":"Opaque"})"},
    };
    // The first two applies are compared in full; the third is covered by the count of six and the
    // stored data.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i]["method"], "PATCH");
        EXPECT_EQ(requests[i]["path"], expected[i].first);
        EXPECT_EQ(requests[i]["headers"]["content-type"], "application/apply-patch+yaml");
        // Compared as text, so keys must come out sorted, and empty annotations and labels must be
        // left out, as in the smtp secret.
        EXPECT_EQ(requests[i]["body"], expected[i].second) << i;
    }
    // The API server keeps the data encoded.
    EXPECT_EQ(api_->object("namespaces/quorvane/secrets/smtp")["object"]["data"], json({{"host", "bWFpbDI="}}));
}

// The data holds a password, so comparing the whole error chain also checks that the value does
// not appear in it.
TEST_F(ClusterObjects, ProviderSecretFailuresNameOnlyTheObjects) {
    auto c = client();
    api_->set_routes({{"PATCH /api/v1/namespaces/denied", {{"status", 403}, {"body", {{"kind", "Status"}, {"message", "no"}, {"reason", "Forbidden"}, {"code", 403}}}}},
                      {"PATCH /api/v1/namespaces/ok/secrets/bad",
                       {{"status", 422}, {"body", {{"kind", "Status"}, {"message", "invalid"}, {"reason", "Invalid"}, {"code", 422}}}}}});
    struct Case {
        const char* name;
        SecretSpec spec;
        std::string expected;
        std::vector<std::string> requests;
    };
    const std::string query = "?fieldManager=installer-secret-provider&force=true";
    // The request lists show when each check runs. A bad secret name sends nothing, so it is found
    // before the namespace is applied, while a secret refused by the server leaves its namespace
    // already applied. The 422 text follows the HTTP status, not the reason field, which says
    // Invalid.
    const Case cases[] = {
        {"namespace refused: no secret sent", spec("denied", "s", SecretType::opaque),
         "Failed to ensure namespace 'denied': 403 Forbidden: no", {"PATCH /api/v1/namespaces/denied" + query}},
        {"secret refused", spec("ok", "bad", SecretType::opaque), "Failed to apply secret 'ok/bad': 422 Unprocessable Entity: invalid",
         {"PATCH /api/v1/namespaces/ok" + query, "PATCH /api/v1/namespaces/ok/secrets/bad" + query}},
        {"bad namespace name", spec("a/b", "s", SecretType::opaque),
         "Failed to ensure namespace 'a/b': invalid namespace name \"a/b\": a namespace name must be at most 63 "
         "lower-case letters, digits or '-', starting and ending with a letter or digit",
         {}},
        {"bad secret name", spec("ok", "s?x=1", SecretType::opaque),
         "Failed to apply secret 'ok/s?x=1': invalid secret name \"s?x=1\": a secret name must be at most 253 "
         "lower-case letters, digits, '-' or '.', each part between full stops starting and ending with a letter or digit",
         {}},
    };
    for (const auto& cs : cases) {
        api_->clear_requests();
        auto result = apply_provider_secret(c, cs.spec, data_of({{"password", "hunter2"}}));
        ASSERT_FALSE(result) << cs.name;
        EXPECT_EQ(result.error().chain(), cs.expected) << cs.name;
        EXPECT_EQ(request_lines(), cs.requests) << cs.name;
    }
}

}  // namespace
