/*
 * Runs the OpenStack metadata command against a loopback server that plays the whole cloud and
 * records each request. A test builds a FakeCloud, may replace its routes with set, and passes
 * credentials that point at its base URL. The command then asks for a token, finds the service
 * endpoints in the catalogue of that answer, and lists networks, projects and flavors with the
 * token. Tests check the resulting JSON or error text, and the recorded requests where the order,
 * headers or number of calls matter. The endpoint and listing helpers are also tested directly,
 * and the command tool once as a separate process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/fetch_openstack_metadata.h"
#include "support/http_recorder.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "../test_process.h"

using installer_ui::commands::collect_id_name_pairs;
using installer_ui::commands::find_public_endpoint;
using installer_ui::commands::IdName;
using installer_ui::commands::KeystoneOptions;
using installer_ui::commands::run_fetch_openstack_metadata;
using nlohmann::json;

namespace {

// A loopback stand-in for the identity, network and compute services of one cloud: the
// token request under /v3, the services under /identity, /network and /compute.
class FakeCloud {
public:
    // The server starts with no routes because the catalogue has to contain its address, which is
    // known only once it exists; set then fills them in. With a certificate and key the base URL
    // is an https one.
    explicit FakeCloud(const std::string& cert = {}, const std::string& key = {}) : server_(json::object(), cert, key) {
        set();
    }

    std::string base() const { return server_.url(""); }

    // The catalogue's services (type to endpoint list), the token answer and the listings.
    void set(json catalog = nullptr, json token_route = nullptr, json extra = json::object()) {
        // Null selects the default. An empty array is not null, so a test can still ask for a
        // catalogue with no services.
        if (catalog.is_null()) catalog = default_catalog();
        // A given token route replaces the whole answer, and the catalogue argument is then
        // unused, since only the default body carries it.
        if (token_route.is_null())
            token_route = {{"status", 201},
                           {"headers", {{"X-Subject-Token", "tok-123"}, {"content-type", "application/json"}}},
                           {"body", json{{"token", {{"catalog", catalog}}}}.dump()}};
        // The networks listing mixes in a numeric id, an entry without a name and a bare text;
        // only n1 and n2 are usable. The two projects routes answer differently, p1 under
        // /identity and p9 under /v3, so the result shows which URL was used.
        json routes = {
            {"POST /v3/auth/tokens", token_route},
            {"GET /network/v2.0/networks",
             {{"body", R"({"networks": [{"id": "n1", "name": "private"}, {"id": 7, "name": "numeric"},
                          {"id": "n3"}, "text", {"id": "n2", "name": "public", "shared": true}]})"}}},
            {"GET /identity/projects", {{"body", R"({"projects": [{"id": "p1", "name": "demo"}]})"}}},
            {"GET /v3/projects", {{"body", R"({"projects": [{"id": "p9", "name": "from-base"}]})"}}},
            {"GET /compute/v2.1/flavors",
             {{"body", R"({"flavors": [{"id": "f1", "name": "va-2-8"}, {"id": "f2", "name": "va-8-32"}]})"}}},
        };
        // An extra route with the same key replaces the default one. The table is built afresh on
        // each call, so an override does not carry over to the next.
        routes.update(extra);
        server_.set_routes(routes);
    }

    // Tests erase or edit entries by position, so the order must stay identity 0, network 1,
    // compute 2. The identity entry lists an admin endpoint first, whose path has no route, so
    // taking the first endpoint blindly would fail. Trailing slashes vary on purpose: `/network//`
    // must still lead to `/network/v2.0/networks`.
    json default_catalog() const {
        return json::array({
            {{"type", "identity"},
             {"endpoints",
              {{{"interface", "admin"}, {"url", base() + "/admin-only"}}, {{"interface", "public"}, {"url", base() + "/identity/"}}}}},
            // Internal only: the first endpoint serves.
            {{"type", "network"}, {"endpoints", {{{"interface", "internal"}, {"url", base() + "/network//"}}}}},
            {{"type", "compute"}, {"endpoints", {{{"interface", "public"}, {"url", base() + "/compute/v2.1"}}}}},
        });
    }

    std::vector<json> requests() const { return server_.requests(); }
    std::vector<std::string> request_lines() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }

private:
    qv::test::HttpRecorder server_;
};

// The default password contains a quote and a backslash, so a request body put together without
// JSON escaping would not match.
json credentials(const std::string& auth_url, const std::string& password = "pa\"ss\\word") {
    return {{"credentials", {{"auth_url", auth_url}, {"username", "alice"}, {"password", password}, {"domain_name", "Default"}}}};
}

// An unexpected success is recorded as a failure with the answer printed, and the empty text
// returned then also fails the caller's comparison, without reading an error that is not there.
std::string run_error(const json& args, const KeystoneOptions& options = {}) {
    auto answer = run_fetch_openstack_metadata(args, options);
    EXPECT_FALSE(answer) << (answer ? answer->dump() : "");
    return answer ? "" : answer.error();
}

}  // namespace

TEST(OpenStackMetadata, ListsFromTheCataloguesEndpoints) {
    FakeCloud cloud;
    auto answer = run_fetch_openstack_metadata(credentials(cloud.base() + "/v3///"));
    ASSERT_TRUE(answer) << answer.error();
    // Comparing the dumped text also fixes the member order and shows that other fields, such as
    // `shared`, are dropped.
    EXPECT_EQ(answer->dump(),
              R"({"networks":[{"id":"n1","name":"private"},{"id":"n2","name":"public"}],)"
              R"("tenants":[{"id":"p1","name":"demo"}],)"
              R"("flavors":[{"id":"f1","name":"va-2-8"},{"id":"f2","name":"va-8-32"}]})");

    EXPECT_EQ(cloud.request_lines(), (std::vector<std::string>{"POST /v3/auth/tokens", "GET /network/v2.0/networks",
                                                               "GET /identity/projects", "GET /compute/v2.1/flavors"}));
    const auto requests = cloud.requests();
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    // The project scope takes the user name as its project name, which is why `alice` appears
    // twice.
    EXPECT_EQ(requests[0]["body"],
              R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"Default"},)"
              R"("name":"alice","password":"pa\"ss\\word"}}},"scope":{"project":{"domain":{"name":"Default"},)"
              R"("name":"alice"}}}})");
    EXPECT_FALSE(requests[0]["headers"].contains("x-auth-token"));
    // Starts at 1 because request 0 is the one that obtains the token and so cannot carry it.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i]["headers"]["x-auth-token"], "tok-123");
}

TEST(OpenStackMetadata, CatalogueWithoutIdentityUsesTheBaseUrl) {
    FakeCloud cloud;
    json catalog = cloud.default_catalog();
    // Without the identity entry the projects are listed under the base URL from the credentials:
    // `/v3/` loses its slash and gives `/v3/projects`, which answers p9.
    catalog.erase(0);
    cloud.set(catalog);
    auto answer = run_fetch_openstack_metadata(credentials(cloud.base() + "/v3/"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["tenants"].dump(), R"([{"id":"p9","name":"from-base"}])");
    EXPECT_EQ(cloud.request_lines()[2], "GET /v3/projects");
}

// A refusal with a JSON body that has no `projects` member gives an empty list and leaves the
// other lists intact. The 500 row in Failures differs: its body is not JSON, and that fails the
// whole command.
TEST(OpenStackMetadata, RefusedListingAnswersAnEmptyList) {
    FakeCloud cloud;
    cloud.set(nullptr, nullptr,
              {{"GET /identity/projects", {{"status", 403}, {"body", R"({"error": {"code": 403, "message": "no"}})"}}}});
    auto answer = run_fetch_openstack_metadata(credentials(cloud.base() + "/v3"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["tenants"], nlohmann::ordered_json::array());
    EXPECT_EQ((*answer)["flavors"].size(), 2u);
}

TEST(OpenStackMetadata, Failures) {
    FakeCloud cloud;
    const std::string url = cloud.base() + "/v3";
    json no_network = cloud.default_catalog();
    no_network.erase(1);
    json nothing = json::array();
    struct Row {
        std::string name;
        json token_route;
        json catalog;
        json extra;
        std::string error;
        // Set where the message goes on with parser details, so that only its beginning is
        // compared.
        bool prefix = false;
    };
    const Row rows[] = {
        {"401 shows status and body", {{"status", 401}, {"body", R"({"error": "The request you have made requires authentication."})"}},
         nullptr, json::object(),
         R"(Keystone auth failed (401 Unauthorized): {"error": "The request you have made requires authentication."})"},
        {"no subject token", {{"status", 201}, {"body", "{}"}}, nullptr, json::object(),
         "Missing X-Subject-Token in Keystone response"},
        {"token not visible ASCII", {{"status", 201}, {"headers", {{"X-Subject-Token", "t\u00e9"}}}, {"body", "{}"}}, nullptr,
         json::object(), "Missing X-Subject-Token in Keystone response"},
        {"body not JSON", {{"status", 201}, {"headers", {{"X-Subject-Token", "t"}}}, {"body", "<html>"}}, nullptr,
         json::object(), "Failed to parse Keystone response: ", true},
        {"no network service", nullptr, no_network, json::object(), "Network service not found in catalog"},
        {"empty catalogue: network first", nullptr, nothing, json::object(), "Network service not found in catalog"},
        {"listing not JSON", nullptr, nullptr, {{"GET /compute/v2.1/flavors", {{"status", 500}, {"body", "oops"}}}},
         "Failed to parse flavors response: ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The server stays the same for all rows and only its routes change, so the URL taken
        // before the loop remains valid.
        cloud.set(row.catalog, row.token_route, row.extra);
        const std::string error = run_error(credentials(url));
        if (row.prefix) EXPECT_TRUE(error.starts_with(row.error)) << error;
        else EXPECT_EQ(error, row.error);
    }

    // The network service is still present here, so the missing compute entry is what gets
    // reported; with an empty catalogue the network error comes first.
    json no_compute = cloud.default_catalog();
    no_compute.erase(2);
    cloud.set(no_compute);
    EXPECT_EQ(run_error(credentials(url)), "Compute service not found in catalog");
}

TEST(OpenStackMetadata, SilentServerTimesOut) {
    FakeCloud cloud;
    // The token answer is held back for longer than the 300 ms allowed below, so the client's own
    // limit has to end the request.
    cloud.set(nullptr, {{"status", 201}, {"delay", 120}});
    KeystoneOptions options;
    options.total_timeout = std::chrono::milliseconds(300);
    const std::string error = run_error(credentials(cloud.base() + "/v3"), options);
    EXPECT_TRUE(error.starts_with("Keystone auth request failed: ")) << error;
    // Leaves out the first letter to match both `Timed out` and `timed out`.
    EXPECT_NE(error.find("imed out"), std::string::npos) << error;
}

TEST(OpenStackMetadata, HttpsIdentityNeverSendsTheTokenOverHttp) {
    qv_test::TestCa ca;
    FakeCloud cloud(ca.server_cert().string(), ca.server_key().string());
    KeystoneOptions options;
    options.ca_file = ca.ca_cert().string();

    // First a run with every endpoint on HTTPS, to show that the refusal below comes from the
    // changed URL and not from the test certificate.
    auto answer = run_fetch_openstack_metadata(credentials(cloud.base() + "/v3"), options);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["networks"].size(), 2u);

    json catalog = cloud.default_catalog();
    std::string plain = cloud.base();
    // Swaps the five characters `https` for `http`; host and port stay the same.
    plain.replace(0, 5, "http");
    catalog[2]["endpoints"][0]["url"] = plain + "/compute/v2.1";
    cloud.set(catalog);
    // The run above made four requests, one for the token and three listings. The refused run may
    // add only one, making five: the network and identity endpoints are still HTTPS, yet they are
    // not queried either, so the check comes before the first listing.
    const std::size_t before = cloud.requests().size();
    EXPECT_EQ(run_error(credentials(cloud.base() + "/v3"), options),
              "Refusing to send the Keystone token to the compute endpoint " + plain +
                  "/compute/v2.1: the identity service was reached over HTTPS but this endpoint is not HTTPS");
    EXPECT_EQ(cloud.requests().size(), before + 1);  // the token request only

    // Without the test CA the peer is not trusted.
    const std::string untrusted = run_error(credentials(cloud.base() + "/v3"));
    EXPECT_TRUE(untrusted.starts_with("Keystone auth request failed: ")) << untrusted;
}

// These rows fail while the argument is read, so no server is needed. The credentials may be an
// object with named fields or an array of exactly four strings; the row with 5 in third place
// shows that elements are not converted to text.
TEST(OpenStackMetadata, CredentialsArgument) {
    const std::string prefix = "invalid args `credentials` for command `fetch_openstack_metadata`: ";
    const std::pair<json, std::string> rows[] = {
        {json::object(), "command fetch_openstack_metadata missing required key credentials"},
        {{{"credentials", {{"auth_url", "u"}, {"username", "a"}, {"domain_name", "d"}}}}, "missing field `password`"},
        {{{"credentials", "text"}}, "invalid type: string \"text\", expected struct OpenStackCredentials"},
        {{{"credentials", {"u", "a", "p"}}}, "invalid length 3, expected struct OpenStackCredentials with 4 elements"},
        {{{"credentials", {"u", "a", 5, "d"}}}, "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(run_error(args), prefix + message);
    }
    // The array form reads the four strings in order.
    FakeCloud cloud;
    auto answer = run_fetch_openstack_metadata({{"credentials", {cloud.base() + "/v3", "alice", "pw", "Default"}}});
    ASSERT_TRUE(answer) << answer.error();
    // The third element must arrive as the password in the token request, which is the first one
    // recorded.
    EXPECT_NE(cloud.requests().at(0)["body"].get<std::string>().find(R"("password":"pw")"), std::string::npos);
}

TEST(OpenStackMetadata, EndpointChoice) {
    const json catalog = json::parse(R"([
        "junk",
        {"type": "network", "endpoints": []},
        {"type": "network", "endpoints": [{"interface": "public", "url": "http://later"}]},
        {"type": "compute", "endpoints": [{"interface": "internal", "url": "http://c-internal/"},
                                           {"interface": "public", "url": "http://c-public//"}]},
        {"type": "image", "endpoints": [{"interface": "public", "url": 5}]},
        {"type": "volume", "endpoints": ["x", {"interface": "public", "url": "http://v"}]},
        {"type": "dns", "endpoints": [{"url": "http://d"}]}])");
    // Compute shows the public endpoint preferred over an earlier internal one, with its trailing
    // slashes cut. A URL that is not a string gives nothing, as for image. Entries that are not
    // objects are skipped, as in volume, and an endpoint with no interface still serves when no
    // public one exists, as in dns.
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"network", std::nullopt},  // the first entry of the type decides
        {"compute", "http://c-public"},
        {"image", std::nullopt},
        {"volume", "http://v"},
        {"dns", "http://d"},
        {"identity", std::nullopt},
    };
    for (const auto& [type, url] : rows) EXPECT_EQ(find_public_endpoint(catalog, type), url) << type;
    EXPECT_EQ(find_public_endpoint(json::object(), "network"), std::nullopt);

    // A pair needs both id and name as strings, so the null name and the bare 3 are dropped. A
    // listing that is an object instead of an array gives no pairs.
    EXPECT_EQ(collect_id_name_pairs(json::parse(R"([{"id": "a", "name": "b"}, {"id": "c", "name": null}, 3])")),
              (std::vector<IdName>{IdName{"a", "b"}}));
    EXPECT_EQ(collect_id_name_pairs(json::parse(R"({"id": "a", "name": "b"})")), std::vector<IdName>{});
}

TEST(OpenStackMetadataInvoke, AnswersTheFakesLists) {
    FakeCloud cloud;
    qv_test::TempDir state;
    auto r = qv_test::run({QV_INVOKE_BIN, "fetch_openstack_metadata", credentials(cloud.base() + "/v3").dump()},
                          {{"INSTALLER_STATE_DIR", state.path.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out),
              json::parse(R"({"networks":[{"id":"n1","name":"private"},{"id":"n2","name":"public"}],
                              "tenants":[{"id":"p1","name":"demo"}],
                              "flavors":[{"id":"f1","name":"va-2-8"},{"id":"f2","name":"va-8-32"}]})"));
    // The comparison above ignores member order because nlohmann::json sorts its keys, so the
    // order is checked on the raw text. Sorted output would put flavors before tenants.
    EXPECT_EQ(r.out.find("tenants") < r.out.find("flavors"), true);
    // Looks for the password as it is spelled inside JSON, with the quote escaped, since that is
    // how it stands in the argument and in the request body.
    EXPECT_EQ(r.err.find("pa\\\"ss"), std::string::npos);
}
