#pragma once
// A client of the Kubernetes API over libcurl, scoped to what the installer sends: the server
// version, SelfSubjectAccessReviews (one at a time or many at once) and server-side apply of
// namespaces and secrets. A client is a cheap handle on shared state: copies share one pool of
// connections (HTTP/1.1 keep-alive, HTTP/2 where the server offers it) and may be used from
// several threads at once. Tokens, keys and credential-plugin output are held as secrets and
// never appear in a log record or an error text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::kube {

// The time limits of a client. `connect` covers the TCP connection and the TLS handshake;
// `read` and `write` end a request whose answer (or upload) makes no progress for that long.
struct Timeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    std::chrono::milliseconds read{std::chrono::seconds(295)};
    std::chrono::milliseconds write{std::chrono::seconds(295)};
    // The longest a credential plugin may run before its process group is killed.
    std::chrono::milliseconds exec{std::chrono::seconds(60)};
};

// A credential plugin of a kubeconfig user (`exec`): run with an argument list and the
// installer's environment plus `env`, never through a shell; it prints an ExecCredential.
struct ExecConfig {
    std::string api_version;  // client.authentication.k8s.io/v1 or /v1beta1
    std::filesystem::path program;  // resolved: absolute, or found on PATH
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool provide_cluster_info = false;
    std::string interactive_mode;  // "Never", "IfAvailable", "Always" or empty
};

// Everything a client needs to reach one API server as one user.
struct ClientConfig {
    std::string server;  // absolute http(s) URL; a path in it prefixes every request path
    std::string default_namespace = "default";
    Timeouts timeouts;

    // TLS. With `ca_pem` only that authority is trusted; without it the system's trust roots
    // (OpenSSL's default locations, so SSL_CERT_FILE and SSL_CERT_DIR apply).
    std::optional<std::string> ca_pem;
    bool insecure_skip_tls_verify = false;
    std::string tls_server_name;  // the name the server certificate must carry, when not the URL's host
    std::string proxy_url;        // empty: the usual proxy environment variables apply
    bool disable_compression = false;

    // Credentials; any combination the kubeconfig format allows.
    std::optional<util::SecretString> bearer_token;
    std::optional<std::string> client_cert_pem;
    std::optional<util::SecretString> client_key_pem;
    std::optional<std::string> username;
    std::optional<util::SecretString> password;
    std::string impersonate_user;
    std::vector<std::string> impersonate_groups;
    std::optional<ExecConfig> exec;

    // At most this many connections to the server at once; further requests wait for one.
    std::size_t max_connections = 8;
};

// A request that failed: it could not be sent or answered (transport, TLS, time limit), the
// server answered with an error status (its `Status` message kept), the answer could not be
// decoded, or the credentials could not be obtained.
class KubeError {
public:
    enum class Kind { Transport, Api, Decode, Credentials };

    static KubeError transport(std::string text) { return KubeError(Kind::Transport, std::move(text)); }
    static KubeError api(long status, std::string reason, std::string message);
    static KubeError decode(std::string text) { return KubeError(Kind::Decode, std::move(text)); }
    static KubeError credentials(std::string text) { return KubeError(Kind::Credentials, std::move(text)); }

    Kind kind() const { return kind_; }
    // The HTTP status of an API error (0 for the other kinds).
    long status() const { return status_; }
    // The `reason` of the server's Status ("Forbidden", "NotFound"), empty when it gave none.
    const std::string& reason() const { return reason_; }
    // The server's message, or the transport / decoding / credential text.
    const std::string& message() const { return message_; }
    // "403 Forbidden: <server message>" for an API error, else the message.
    std::string display() const;
    util::Error to_error() const { return util::Error(display()); }

private:
    KubeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    long status_ = 0;
    std::string reason_;
    std::string message_;
};

template <typename T>
using KubeResult = std::expected<T, KubeError>;

struct ServerVersion {
    std::string major;
    std::string minor;
    std::string git_version;
};

// The question of one SelfSubjectAccessReview, for all namespaces.
struct ResourceAttributes {
    std::string group;  // empty: the core group
    std::string resource;
    std::string verb;
};

struct ApplyOptions {
    std::string field_manager;
    bool force = false;
};

// One request relative to the server URL; `path` may carry a query.
struct ApiRequest {
    std::string method = "GET";
    std::string path;
    std::string content_type;  // empty: no body
    std::string body;          // wiped once the request is done
};

struct ApiResponse {
    long status = 0;
    std::string body;
};

class RequestBatch;

class KubeClient {
public:
    // Checks the server URL and loads nothing else; the TLS identity and the credential plugin
    // are used when the first request is made. Fails with the reason for an unusable URL.
    static util::Result<KubeClient> create(ClientConfig config);

    const std::string& default_namespace() const;
    const ClientConfig& config() const;

    // GET /version.
    KubeResult<ServerVersion> version() const;
    // POST of one SelfSubjectAccessReview; true when the answer's status allows it, false when
    // it denies it or carries no status.
    KubeResult<bool> self_subject_access_review(const ResourceAttributes& attributes) const;
    // Server-side apply (PATCH, application/apply-patch+yaml) of a Namespace object, and of a
    // Secret object in its namespace. `object` is the JSON text of the object; the answer is
    // read and dropped (and its bytes wiped: a secret comes back with its data).
    KubeResult<void> apply_namespace(std::string_view name, std::string_view object, const ApplyOptions& options) const;
    KubeResult<void> apply_secret(std::string_view namespace_name, std::string_view name, std::string_view object,
                                  const ApplyOptions& options) const;

    // Any request; a status of 400 and above is an API error.
    KubeResult<ApiResponse> send(ApiRequest request) const;
    // Many requests at once over the client's connections.
    RequestBatch batch() const;

    struct Shared;

private:
    explicit KubeClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
    friend class RequestBatch;
};

// Requests sent concurrently: `add` queues one, `next` waits for the next one to finish (in
// completion order). Releasing the batch abandons every request still running.
class RequestBatch {
public:
    struct Completion {
        std::size_t id;  // the value `add` answered
        KubeResult<ApiResponse> result;
    };

    RequestBatch(RequestBatch&&) noexcept;
    RequestBatch& operator=(RequestBatch&&) noexcept;
    ~RequestBatch();

    std::size_t add(ApiRequest request);
    // None once every request added so far has been answered.
    std::optional<Completion> next();

    struct State;

private:
    explicit RequestBatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class KubeClient;
};

// The request of one SelfSubjectAccessReview, and the reading of its answer.
ApiRequest access_review_request(const ResourceAttributes& attributes);
KubeResult<bool> access_review_allowed(const ApiResponse& response);

}  // namespace installer_commons::kube
