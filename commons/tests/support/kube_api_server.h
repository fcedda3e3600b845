#pragma once
// A loopback Kubernetes API for tests (tests/support/kube_api_server.py, Debian's python3 with
// ssl, http.server and python3-yaml): HTTPS on a chosen loopback address and a free port, with
// a server certificate for that address, 127.0.0.1 and ::1 issued by a CA made for the server;
// optionally client certificates required (issued by the same CA), a bearer token or a user
// name and password checked; GET /version; SelfSubjectAccessReviews answered by a script per
// "group/resource/verb"; server-side apply of namespaces and secrets into a store that keeps
// who owns which field; a request log and a log of the TLS connections. It is ready when the
// constructor returns and stops with the object.
//
//   qv_test::KubeApiServer api({.token = "t0ken"});
//   qv_test::EnvGuard env;
//   env.set("SSL_CERT_FILE", api.ca_file().string());   // the API's CA as the system roots
//   api.set_reviews({{"rbac.authorization.k8s.io/clusterroles/escalate", "deny"}});
//   ... a client against api.url() ...
//   api.requests();      // {"method", "path" (with query), "headers", "body", "connection", "client_cn"}
//   api.connections();   // TLS connections that completed the handshake
//   api.object("namespaces/web");   // {"object": {...}, "managers": {...}} or null
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/smtp_server.h"

namespace qv_test {

class KubeApiServer {
public:
    struct Options {
        std::string listen = "127.0.0.1";  // a loopback address; "::1" for IPv6
        bool require_client_certificate = false;
        std::optional<std::string> token;  // "Bearer <token>" required when set
        std::optional<std::string> basic;  // "user:password" accepted when set
        std::string major = "1";
        std::string minor = "31";
        // Review answers by "group/resource/verb" (group empty for the core group): "allow",
        // "deny", "no-status", "hold" (never answered), or {"status": 403, "message": "...",
        // "reason": "Forbidden"}; anything not named gets `default_review`.
        nlohmann::json reviews = nlohmann::json::object();
        std::string default_review = "allow";
        // Fixed answers by "METHOD /path" (no query): {"status", "body", "headers"}; checked
        // before anything else, the token included.
        nlohmann::json routes = nlohmann::json::object();
        // Objects in the store at start: [{"object": {...}, "manager": "kubectl"}].
        nlohmann::json objects = nlohmann::json::array();
    };

    KubeApiServer();
    explicit KubeApiServer(Options options);
    ~KubeApiServer();
    KubeApiServer(const KubeApiServer&) = delete;
    KubeApiServer& operator=(const KubeApiServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The server's process (its CPU time can be read from /proc).
    pid_t pid() const { return pid_; }
    // "https://127.0.0.1:PORT" ("https://[::1]:PORT" for IPv6).
    std::string url() const;
    const TestCa& ca() const { return *ca_; }
    std::filesystem::path ca_file() const { return ca_->ca_cert(); }
    std::string ca_pem() const;
    // Set only with require_client_certificate.
    std::filesystem::path client_cert() const { return ca_->client_cert(); }
    std::filesystem::path client_key() const { return ca_->client_key(); }

    // Replace the review script (and the routes) while the server runs.
    void set_reviews(const nlohmann::json& reviews, const std::string& default_review = "allow");
    void set_routes(const nlohmann::json& routes);

    std::vector<nlohmann::json> requests() const;
    // Forgets the requests logged so far (a suite that shares one server).
    void clear_requests();
    // The bodies of the access reviews received, in arrival order.
    std::vector<nlohmann::json> reviews_received() const;
    // TLS connections that completed the handshake, and those that failed it.
    std::size_t connections() const;
    std::size_t failed_handshakes() const;
    // Every connection the server accepted, in order: {"id", "accepted" (wall clock time in
    // seconds), "client_cn", "version"} or {"id", "accepted", "failed"}.
    std::vector<nlohmann::json> connection_log() const;
    // The whole store {"namespaces/x": entry, "namespaces/x/secrets/y": entry}, or one entry
    // (null when absent).
    nlohmann::json objects() const;
    nlohmann::json object(const std::string& key) const;

private:
    void write_script();

    Options options_;
    std::unique_ptr<TestCa> ca_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qv_test
