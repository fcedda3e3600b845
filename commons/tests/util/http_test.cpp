#include "util/http.h"

#include <gtest/gtest.h>

#include "support/kube_api_server.h"
#include "support/temp_dir.h"

namespace {

using namespace installer_commons;
using namespace std::chrono_literals;

// CA data given as text and a client certificate with its key, against a loopback HTTPS
// server that requires one; the response's headers come back too.
TEST(HttpClient, CaDataAndClientCertificates) {
    qv_test::KubeApiServer api({.require_client_certificate = true});
    const std::string cert = qv_test::read_text(api.client_cert());
    const std::string key = qv_test::read_text(api.client_key());
    ASSERT_FALSE(cert.empty());
    ASSERT_FALSE(key.empty());
    const struct {
        std::string name;
        std::optional<std::string> ca_pem, cert;
        std::optional<util::SecretString> key;
        // Nothing: status 200; else a part of the error text. Under TLS 1.3 the server refuses a
        // missing client certificate after the client's handshake is done, so the client meets it
        // as an alert or as a closed connection, whichever comes first: any failure will do there.
        std::optional<std::string> failure;
    } cases[] = {
        {"trusted, with a certificate", api.ca_pem(), cert, util::SecretString(key), std::nullopt},
        {"trusted, without a certificate", api.ca_pem(), std::nullopt, std::nullopt, ""},
        {"the system's roots only", std::nullopt, cert, util::SecretString(key), "SSL certificate problem"},
        {"a certificate without its key", api.ca_pem(), cert, std::nullopt,
         "a client certificate needs its key, and a key its certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::http::Request request;
        request.url = api.url() + "/version";
        request.timeout = 60s;
        request.connect_timeout = 30s;
        request.ca_pem = c.ca_pem;
        request.client_certificate_pem = c.cert;
        request.client_key_pem = c.key;
        const auto response = util::http::perform(request);
        if (!c.failure) {
            ASSERT_TRUE(response) << response.error().chain();
            EXPECT_EQ(response->status, 200);
            EXPECT_NE(response->body.find("\"minor\""), std::string::npos) << response->body;
            EXPECT_TRUE(util::http::header_map_get(response->headers, "content-type").has_value());
        } else {
            ASSERT_FALSE(response);
            EXPECT_NE(response.error().chain().find(*c.failure), std::string::npos) << response.error().chain();
        }
    }
}

}  // namespace
