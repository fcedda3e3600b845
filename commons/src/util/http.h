#pragma once
// A small HTTP client over libcurl: one request, time limits for the connection and for the
// whole exchange, TLS peers checked against the system's trusted certificates, redirects not
// followed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::util::http {

// Response headers in the order received, names as the server wrote them.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (names compared without regard to case).
std::optional<std::string> header_map_get(const HeaderMap& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // For the whole exchange; no limit when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // For setting up the connection (TCP and TLS); libcurl's default (300 s) when absent.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Extra CA file to trust (tests, private clouds); the system store is used as well.
    std::optional<std::string> ca_file;
    // Trusted CA certificates as PEM text (a kubeconfig's certificate-authority-data), in place
    // of `ca_file` and the system store.
    std::optional<std::string> ca_pem;
    // A client certificate (PEM) and its private key (PEM), presented when the server asks for
    // one; both or neither.
    std::optional<std::string> client_certificate_pem;
    std::optional<SecretString> client_key_pem;
    bool read_body = true;
};

struct Response {
    long status = 0;
    std::string reason;  // the canonical reason phrase of the status ("Internal Server Error")
    std::string body;
    std::string content_type;  // the Content-Type header's value, empty when absent
    HeaderMap headers;         // those of the final response (not of a 100 Continue before it)
};

// Performs the request. Fails only when no response arrived (connection, TLS, time limit).
Result<Response> perform(const Request& request);

// A failed exchange, and whether it failed while the body was read: the status line and the
// headers of the response had arrived already (a time limit that ran out in the middle of
// the body, a connection lost there).
struct ExchangeFailure {
    Error error;
    bool response_started = false;
};
std::expected<Response, ExchangeFailure> perform_exchange(const Request& request);

// "500 Internal Server Error".
std::string status_text(long status);
std::string canonical_reason(long status);

// Replaces the path of an absolute URL by an absolute path (query and fragment dropped).
Result<std::string> join_absolute_path(const std::string& base, const std::string& path);
// Checks that a text parses as an absolute URL and answers its normalised form.
Result<std::string> parse_absolute_url(const std::string& text);

}  // namespace installer_commons::util::http
