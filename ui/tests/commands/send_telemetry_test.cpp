// The telemetry command: the facts it writes into the installer's record, what it sends, and
// that sending happens after the installer mutex is released.
#include "commands/send_telemetry.h"

#include <gtest/gtest.h>

#include "executors/tasks/product/bundle.h"
#include "installer_fixture.h"
#include "support/catalogue_fixture.h"
#include "support/http_recorder.h"

namespace {

using namespace qv_ui_test;
using namespace installer_ui::commands;
namespace telemetry = installer_commons::telemetry;
namespace product = installer_commons::executors::tasks::product;

// The starting document has its optional sections set to null, so each case below fills in one
// section and any fact in the record can be traced to it.
const Json base_config = Json::parse(
    R"({"settings":{"name":"n","env":"e","custom_values":null,"harbor":null,"ssh":null,"kube_config":null,"global":null},)"
    R"("install_steps":["vm","k8s","kubeconfig","bundle"],"infrastructure":null,"products":null,"cert_manager":null,)"
    R"("platform_core":null})");

// Takes the document by value and returns the changed copy, so base_config stays as it is and
// calls can be nested. The value at the pointer is replaced whole, not merged.
Json with(Json config, const std::string& pointer, Json value) {
    config[Json::json_pointer(pointer)] = std::move(value);
    return config;
}

Json node(const std::string& host) { return {{"hostname", host}}; }

// Three masters and two workers give 5, which is expected both as the number of machines and as
// the cluster size.
const Json full_install = {
    {"type", "full_install"},
    {"vm_config", {{"master_count", 3}, {"worker_count", 2}}},
    {"provider_credentials",
     {{"provider", "virtuozzo"}, {"auth_url", "https://id.example/v3"}, {"username", "u"}, {"domain_name", "d"},
      {"tenant_name", "t"}, {"network_name", "n"}, {"network_uuid", "11111111-2222-3333-4444-555555555555"},
      {"image_uuid", "11111111-2222-3333-4444-555555555556"}}}};
// The key's spelling is the one the configuration document uses and must stay as it is. The 3 + 2
// listed nodes give a cluster size of 5, but no machine count, because that fact is expected for
// full_install alone.
const Json k8s_installation = {
    {"type", "k8s_installation"},
    {"kuberenetes_cluster",
     {{"control_plane_nodes", {node("10.0.0.1"), node("10.0.0.2"), node("10.0.0.3")}},
      {"worker_nodes", {node("10.0.0.4"), node("10.0.0.5")}}}}};

// Runs the command against an installer whose record already has values in it, with a recorder in
// place of the collector. send() is for tests that need just the answer, start() for those that
// must act while the call is pending.
class SendTelemetry : public testing::Test {
protected:
    SendTelemetry() {
        auto installer = make_installer();
        // Seeds three fields before the app takes the installer. The command must clear
        // k8s_version and leave the other two alone, which could not be seen on an empty record.
        installer->telemetry.with_event([](telemetry::TelemetryEvent& e) {
            e.deployment_id = "dep-1";
            e.k8s_version = "v1.30";
            e.failed_step = "Install Kubernetes";
        });
        t_ = std::make_unique<TestApp>(std::move(installer));
    }

    SendTelemetryOptions options() {
        SendTelemetryOptions o;
        o.load_catalogue = [] { return product::load_bundle_catalogue(qv_test::fixture_catalogue_path()); };
        // The address is read now and stored in the callable, so making the sink later does not
        // touch the fixture.
        o.datalake_sink = [url = server_.url("/")] { return std::make_unique<telemetry::DatalakeSink>(url); };
        return o;
    }
    std::future<CommandAnswer> start(Json args, SendTelemetryOptions o) {
        // The reply callback shares ownership of the promise, so an answer that comes after
        // start() has returned still has somewhere to go. The command must reply once: a second
        // set_value would throw.
        auto promise = std::make_shared<std::promise<CommandAnswer>>();
        auto future = promise->get_future();
        auto reply = std::make_shared<Responder>([promise](CommandAnswer a) { promise->set_value(std::move(a)); });
        send_telemetry(t_->mutex, args, reply, std::move(o));
        return future;
    }
    std::string send(const Json& config, bool enabled, const std::string& event = "complete") {
        auto f = start({{"event", event}, {"config", config}, {"telemetryEnabled", enabled}}, options());
        // A call that hangs turns into the text "no answer", which fails the caller's comparison
        // instead of blocking the test run.
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
        return TestApp::text(f.get());
    }
    telemetry::TelemetryEvent record() {
        // The guard lives until the return value has been made, so the snapshot is taken under the
        // mutex.
        auto guard = t_->hold();
        return (**guard)->telemetry.snapshot();
    }

    // Declared before t_, so the app is destroyed first and the recorder outlives it.
    qv::test::HttpRecorder server_{nlohmann::json{{"*", {{"status", 202}}}}};
    std::unique_ptr<TestApp> t_;
};

TEST_F(SendTelemetry, FactsOfTheConfiguration) {
    using B = telemetry::TelemetryBundle;
    // Empty braces mean the fact must be absent. A host name loses its surrounding blanks, and one
    // made of blanks alone counts as none. Bundles follow the order of the selection, and an id
    // listed twice gives two entries.
    const struct {
        Json config;
        std::optional<std::string> install_kind, provider;
        std::optional<std::uint64_t> vm_count, cluster_size;
        std::optional<std::string> ssl_option, domain;
        std::vector<B> bundles;
    } cases[] = {
        {base_config, {}, {}, {}, {}, {}, {}, {}},
        {with(base_config, "/infrastructure", k8s_installation), "k8s_installation", {}, {}, 5, {}, {}, {}},
        {with(base_config, "/infrastructure", full_install), "full_install", "virtuozzo", 5, 5, {}, {}, {}},
        {with(base_config, "/cert_manager", {{"type", "http01"}, {"email", "ops@example.com"}}), {}, {}, {}, {}, "http01", {}, {}},
        {with(base_config, "/cert_manager", {{"type", "manual"}, {"cert_path", "/c"}, {"key_path", "/k"}}), {}, {}, {}, {},
         "manual", {}, {}},
        {with(base_config, "/settings/global", {{"hostname", "  platform.example.com \t"}}), {}, {}, {}, {}, {},
         "platform.example.com", {}},
        {with(base_config, "/settings/global", {{"hostname", "   "}}), {}, {}, {}, {}, {}, {}, {}},
        // An unknown id between two catalogue modules is skipped; a nested module is found.
        {with(base_config, "/products",
              {{"bundles_to_install",
                {"10000000-0000-4000-8000-000000000003", "99999999-0000-4000-8000-000000000000",
                 "10000000-0000-4000-8000-000000000004", "10000000-0000-4000-8000-000000000003"}},
               {"values", Json::object()}}),
         {}, {}, {}, {}, {}, {},
         {B{"Files", "2.1"}, B{"Base Reports Export", "1.0"}, B{"Files", "2.1"}}},
    };
    // The cases share one record, so each also checks that facts from the case before are gone:
    // the http01 row follows full_install and expects no provider.
    for (const auto& c : cases) {
        // Telemetry is off here, yet the facts must still reach the record; the flag decides just
        // whether they are sent.
        ASSERT_EQ(send(c.config, false), "null") << c.config;
        auto r = record();
        EXPECT_EQ(r.install_kind, c.install_kind) << c.config;
        EXPECT_EQ(r.provider, c.provider) << c.config;
        EXPECT_EQ(r.vm_count, c.vm_count) << c.config;
        EXPECT_EQ(r.k8s_cluster_size, c.cluster_size) << c.config;
        EXPECT_EQ(r.ssl_option, c.ssl_option) << c.config;
        EXPECT_EQ(r.domain, c.domain) << c.config;
        EXPECT_EQ(r.bundles, c.bundles) << c.config;
        // Cleared, and left as the run and the set-up recorded them.
        EXPECT_EQ(r.k8s_version, std::nullopt);
        EXPECT_EQ(r.deployment_id, "dep-1");
        EXPECT_EQ(r.failed_step, "Install Kubernetes");
    }
    // Telemetry declined: nothing went out.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SendTelemetry, OnePostWithTheRecord) {
    auto config = with(with(base_config, "/infrastructure", k8s_installation), "/settings/global", {{"hostname", "p.example"}});
    config = with(config, "/products", {{"bundles_to_install", {"10000000-0000-4000-8000-000000000003"}}, {"values", Json::object()}});
    config["autoFilledWithMockData"] = false;  // not a key of the document: ignored
    ASSERT_EQ(send(config, true, "failed"), "null");
    auto requests = server_.requests();
    // Stops the test before requests[0] is read from an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/data-lake/v2/events");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    auto body = Json::parse(requests[0]["body"].get<std::string>());
    ASSERT_EQ(body["records"].size(), 1u);
    // The event argument selects the name: "failed" gives installation_failed, and "complete"
    // gives installation_complete further down.
    EXPECT_EQ(body["records"][0]["name"], "installer.installation_failed");
    // Values go out as strings, so the size is "5" and the bundle list is JSON text inside a
    // string. Facts without a value are left out, but the empty installer_version is kept.
    EXPECT_EQ(body["records"][0]["data"],
              Json::parse(R"({"bundles":"[{\"name\":\"Files\",\"version\":\"2.1\"}]","deployment_id":"dep-1",)"
                          R"("domain":"p.example","failed_step":"Install Kubernetes","install_kind":"k8s_installation",)"
                          R"("installer_version":"","k8s_cluster_size":"5"})"));

    // A second call's facts replace the first's.
    ASSERT_EQ(send(with(base_config, "/infrastructure", full_install), true, "complete"), "null");
    // The recorder keeps earlier requests, so the second post is at index 1. Its data has no
    // domain or bundles, since the second configuration has neither.
    requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    body = Json::parse(requests[1]["body"].get<std::string>());
    EXPECT_EQ(body["records"][0]["name"], "installer.installation_complete");
    EXPECT_EQ(body["records"][0]["data"],
              Json::parse(R"({"deployment_id":"dep-1","failed_step":"Install Kubernetes","install_kind":"full_install",)"
                          R"("installer_version":"","k8s_cluster_size":"5","provider":"virtuozzo","vm_count":"5"})"));
}

TEST_F(SendTelemetry, AnUnreadableConfigurationChangesNothing) {
    auto before = record();
    // install_steps is a string where a list belongs, so the configuration cannot be decoded. The
    // comparison with the earlier snapshot shows that no fact was cleared or written before that
    // was noticed.
    auto answer = send(with(base_config, "/install_steps", "vm"), true);
    EXPECT_TRUE(answer.starts_with(R"(error: "Invalid config payload: )")) << answer;
    EXPECT_EQ(record(), before);
    EXPECT_TRUE(server_.requests().empty());
    // Nothing is locked either: the answer comes while an install holds the mutex.
    auto held = t_->hold();
    auto f = start({{"event", "complete"}, {"config", 5}, {"telemetryEnabled", true}}, options());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(f.get().has_value());
}

// A running install holds the mutex: the event goes after it ends. A collector that does not
// answer holds up only this call, and only until the sink's limit.
TEST_F(SendTelemetry, WaitsForTheInstallAndHoldsNobodyWhileSending) {
    auto held = t_->hold();
    // Even with telemetry off the call has to wait, because writing the facts needs the mutex.
    auto waiting = start({{"event", "canceled"}, {"config", base_config}, {"telemetryEnabled", false}}, options());
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // The recorder now holds its reply for 60 seconds, far longer than the sink is expected to
    // wait.
    server_.set_routes({{"*", {{"status", 202}, {"delay", 60}}}});
    auto start_time = std::chrono::steady_clock::now();
    auto sending = start({{"event", "complete"}, {"config", base_config}, {"telemetryEnabled", true}}, options());
    // While the sink waits for the collector, the installer is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto config = t_->start("get_config");
    ASSERT_EQ(config.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    // Shows that the post was still pending when get_config answered, so that answer did not
    // simply come after the sending was over.
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto elapsed = std::chrono::steady_clock::now() - start_time;
    EXPECT_EQ(TestApp::text(sending.get()), "null");
    // The lower bound shows that the sink really waited for the collector before giving up. The
    // answer is still "null", so a failed delivery is not reported as an error of the command.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::seconds(30));  // the collector would answer after 60 s
}

TEST(SelectedBundles, WithoutProductsOrCatalogue) {
    installer_commons::config::Config config = installer_commons::config::default_config();
    int loads = 0;
    // Counts how often the catalogue is loaded, to show that it is read just when there is a
    // selection to look up.
    auto counting = [&] {
        ++loads;
        return product::load_bundle_catalogue(qv_test::fixture_catalogue_path());
    };
    EXPECT_TRUE(selected_bundles(config, counting).empty());
    EXPECT_EQ(loads, 0);  // no products section: the catalogue is not read
    config.products.emplace();
    config.products->bundles_to_install = {*installer_commons::util::Uuid::parse("10000000-0000-4000-8000-000000000001")};
    EXPECT_EQ(selected_bundles(config, counting), (std::vector<telemetry::TelemetryBundle>{{"Base", "1.0"}}));
    // A catalogue that cannot be loaded gives an empty list and no error, even though a module is
    // selected.
    EXPECT_TRUE(selected_bundles(config, [] { return product::load_bundle_catalogue(std::string("/nonexistent.yaml")); }).empty());
}

}  // namespace
