/*
 * Makes one blocking HTTP exchange per call through a libcurl handle of its own, and parses and
 * rebuilds URLs with libcurl's URL functions. perform_exchange sets the handle up from the
 * request; during the transfer libcurl calls back into collect_header and collect, which fill the
 * response. The status and content type are read from the handle afterwards. An answer such as 404
 * counts as a successful exchange; a failure is a transfer that could not be set up or completed.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/text.h"

namespace installer_commons::util::http {
namespace {

void global_init() {
    static std::once_flag once;
    // Threads that arrive together wait here until the one set-up has finished, so no handle is
    // created before it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // The body may arrive in several pieces. Returning a count other than the one handed over
    // would make libcurl end the transfer with a write error.
    return size * n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Blanks before a header's name or value; blanks and the line end after it.
std::string_view trim_blanks(std::string_view text) { return trim_right(trim_left(text, " \t"), " \t\r\n"); }

// One header line at a time; a status line starts the headers of a new response (after a
// 100 Continue), so only the final response's headers are kept.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<HeaderMap*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        // "Content-Type: text/html" becomes "Content-Type" and "text/html". The line is cut at its
        // first colon, so a value may hold colons itself.
        headers->emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * n;
}

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
};

std::string url_error(CURLUcode code) {
    const char* text = curl_url_strerror(code);
    return text ? text : "invalid URL";
}

}  // namespace

std::optional<std::string> header_map_get(const HeaderMap& headers, std::string_view name) {
    // Of repeated headers the first one is returned, whatever the ASCII case of its name.
    for (const auto& [key, value] : headers)
        if (iequals_ascii(key, name)) return value;
    return std::nullopt;
}

std::string canonical_reason(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::string status_text(long status) {
    std::string reason = canonical_reason(status);
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Result<Response> perform(const Request& request) {
    auto response = perform_exchange(request);
    // Only the error is passed on; whether a status had already arrived is dropped here.
    if (!response) return fail(std::move(response.error().error));
    return std::move(*response);
}

std::expected<Response, ExchangeFailure> perform_exchange(const Request& request) {
    global_init();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(ExchangeFailure{Error("cannot create an HTTP client")});
    CURL* h = curl.get();
    Response response;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    // The blobs point into the request, which outlives the transfer: libcurl makes no copy, so
    // no copy of the key is left behind either.
    curl_blob ca_blob{};
    if (request.ca_pem) {
        ca_blob = curl_blob{const_cast<char*>(request.ca_pem->data()), request.ca_pem->size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
        // Without this, a certificate directory built into libcurl as its default could be
        // accepted beside the given certificates.
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // Either one alone ends the call before any connection is made.
    if (request.client_certificate_pem.has_value() != request.client_key_pem.has_value())
        return std::unexpected(ExchangeFailure{Error("a client certificate needs its key, and a key its certificate")});
    curl_blob cert_blob{}, key_blob{};
    if (request.client_certificate_pem && request.client_key_pem) {
        const auto& cert = *request.client_certificate_pem;
        const auto key = request.client_key_pem->expose();
        cert_blob = curl_blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_NOCOPY};
        key_blob = curl_blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    // This limits the whole exchange, connecting included; the next limit covers connecting alone.
    if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // POSTFIELDS makes this a POST and CUSTOMREQUEST replaces only its verb, so PUT takes the
        // same path. The size is given explicitly because the body may hold zero bytes, and
        // libcurl reads it from the request without a copy.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // libcurl keeps a pointer to the list, so it must live until the transfer is over; the guard
    // then frees it on success and failure.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (request.read_body) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // libcurl may leave the buffer empty; the general text for the code is used then.
        std::string text = error[0] ? error : curl_easy_strerror(rc);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A nonzero status means an answer had begun before the failure, for example when the
        // connection breaks in the middle of the body.
        return std::unexpected(ExchangeFailure{Error(text), status != 0});
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    // The reason comes from the table, not from the received status line, so it is empty for a
    // code the table lacks.
    response.reason = canonical_reason(response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr)
        response.content_type = content_type;
    return response;
}

Result<std::string> parse_absolute_url(const std::string& text) {
    UrlHandle url;
    // With flags 0 a text without a scheme is refused, not completed by a guess. The result is
    // libcurl's own rendering, so a URL with no path comes back with "/".
    if (auto rc = curl_url_set(url.u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) return fail(url_error(rc));
    char* out = nullptr;
    if (auto rc = curl_url_get(url.u, CURLUPART_URL, &out, 0); rc != CURLUE_OK) return fail(url_error(rc));
    std::string result(out);
    curl_free(out);
    return result;
}

Result<std::string> join_absolute_path(const std::string& base, const std::string& path) {
    UrlHandle url;
    if (auto rc = curl_url_set(url.u, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) return fail(url_error(rc));
    // The path replaces the base's whole path and is not appended: /a/b with /v2 gives /v2, while
    // scheme, host and port stay.
    if (auto rc = curl_url_set(url.u, CURLUPART_PATH, path.c_str(), 0); rc != CURLUE_OK) return fail(url_error(rc));
    // Null removes a part, so the base's query and fragment do not carry over.
    curl_url_set(url.u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(url.u, CURLUPART_FRAGMENT, nullptr, 0);
    char* out = nullptr;
    if (auto rc = curl_url_get(url.u, CURLUPART_URL, &out, 0); rc != CURLUE_OK) return fail(url_error(rc));
    std::string result(out);
    curl_free(out);
    return result;
}

}  // namespace installer_commons::util::http
