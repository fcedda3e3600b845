/*
 * Sends requests to a Kubernetes API server through libcurl and turns the answers into values or a
 * KubeError. Copies of a KubeClient share one Shared, which holds the configuration, the cached
 * credentials and a pool of idle curl multi handles. A RequestBatch borrows one such handle, and
 * its next() does the work in the calling thread: it fetches credentials, starts queued requests
 * up to the connection limit, drives them and returns one completion at a time. send() is a batch
 * of one request, and the version, access review and apply calls are built on send().
 */
#include "kube/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kube/exec_credential.h"
#include "util/base64.h"
#include "util/http.h"

namespace installer_commons::kube {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Errors

KubeError KubeError::api(long status, std::string reason, std::string message) {
    KubeError e(Kind::Api, std::move(message));
    e.status_ = status;
    e.reason_ = std::move(reason);
    return e;
}

std::string KubeError::display() const {
    if (kind_ != Kind::Api) return message_;
    std::string text = util::http::status_text(status_);
    if (!message_.empty()) text += ": " + message_;
    return text;
}

namespace {

void global_init() {
    // curl's global setup must run once before other curl calls. KubeClient::create calls this
    // first, so no handle exists before it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;  // IPv6 addresses in brackets
    std::string port;
    std::string base;  // the URL without a trailing "/"
};

util::Result<UrlParts> parse_server(const std::string& text) {
    if (text.empty()) return util::fail("the server URL is empty");
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return util::fail(std::string("the server URL is not valid: ") + curl_url_strerror(rc));
    // A part the URL lacks comes back as an empty string, which the tests below rely on. The text
    // belongs to curl and is copied before curl_free.
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
        char* out = nullptr;
        if (curl_url_get(url.get(), which, &out, flags) != CURLUE_OK || out == nullptr) return {};
        std::string s(out);
        curl_free(out);
        return s;
    };
    UrlParts parts;
    parts.scheme = part(CURLUPART_SCHEME);
    if (parts.scheme != "https" && parts.scheme != "http") return util::fail("the server URL must use https or http");
    parts.host = part(CURLUPART_HOST);
    if (parts.host.empty()) return util::fail("the server URL has no host");
    // The flag fills in the scheme's port when the URL names none, 443 for https, so port can be
    // used in the connect rule in create.
    parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty())
        return util::fail("the server URL must not carry a query or a fragment");
    // Request paths start with a slash, so the base must not end in one: a base path "/k8s/" is
    // cut to "/k8s", and "/version" then gives "/k8s/version".
    parts.base = part(CURLUPART_URL);
    while (parts.base.ends_with('/')) parts.base.pop_back();
    return parts;
}

std::string escape_segment(std::string_view text) {
    std::string out;
    // The byte is unsigned so that values above 127 neither reach isalnum as negative numbers nor
    // index hex out of range. A "/" is 0x2F and becomes "%2F", which keeps a name within its one
    // path segment.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// What a request carries to authenticate: headers and a TLS identity, fixed for a static
// configuration, renewed from the plugin when its credential expires.
struct Credentials {
    std::optional<util::SecretString> authorization;  // the whole header value
    std::optional<std::string> cert_pem;
    std::optional<util::SecretString> key_pem;
    std::optional<std::chrono::system_clock::time_point> expiry;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state of the copies of one client

struct KubeClient::Shared {
    ClientConfig config;
    UrlParts url;
    std::string request_base;  // the URL requests are made to (the TLS name in place of the host)
    // Null unless a separate TLS name is configured. Transfers hand curl this pointer without
    // copying the list, so it must outlive them; each batch keeps Shared alive for that.
    curl_slist* connect_to = nullptr;
    std::string host_header;

    std::mutex pool_mutex;
    std::vector<CURLM*> idle_multis;

    std::mutex credential_mutex;
    // Replaced as a whole on renewal and not altered afterwards, so a transfer that holds the old
    // object can go on reading it without the lock.
    std::shared_ptr<const Credentials> credentials;

    // A batch returns its multi handle before it lets go of Shared, so the handles in the pool are
    // all there are by now.
    ~Shared() {
        for (CURLM* m : idle_multis) curl_multi_cleanup(m);
        curl_slist_free_all(connect_to);
    }

    CURLM* take_multi() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle_multis.empty()) {
                CURLM* m = idle_multis.back();
                idle_multis.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        if (m == nullptr) return nullptr;
        // curl reads 0 as no limit on connections per host, so a configured 0 is raised to 1.
        // start_queued applies the same floor.
        const long limit = static_cast<long>(std::max<std::size_t>(config.max_connections, 1));
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, limit);
        curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        return m;
    }

    void give_back(CURLM* m) {
        std::lock_guard lock(pool_mutex);
        idle_multis.push_back(m);
    }

    KubeResult<std::shared_ptr<const Credentials>> current_credentials() {
        // The lock is held while the plugin runs, so batches that start together do not run it
        // side by side; the later ones can find the result in the cache.
        std::lock_guard lock(credential_mutex);
        const auto now = std::chrono::system_clock::now();
        // Credentials are renewed 10 seconds early so that they do not run out on the way: with an
        // expiry at 12:00:30 they are reused at 12:00:19 and renewed from 12:00:20 on. Without an
        // expiry they are kept.
        if (credentials && (!credentials->expiry || *credentials->expiry > now + std::chrono::seconds(10)))
            return credentials;
        auto fresh = std::make_shared<Credentials>();
        std::optional<util::SecretString> token = config.bearer_token;
        fresh->cert_pem = config.client_cert_pem;
        fresh->key_pem = config.client_key_pem;
        if (config.exec) {
            auto issued = run_exec_plugin(config);
            if (!issued) return std::unexpected(std::move(issued.error()));
            if (issued->token) token = std::move(issued->token);
            if (issued->client_cert_pem) {
                // Certificate and key are replaced together, since a plugin certificate would not
                // match the configured key.
                fresh->cert_pem = std::move(issued->client_cert_pem);
                fresh->key_pem = std::move(issued->client_key_pem);
            }
            fresh->expiry = issued->expiry;
        }
        // A token takes precedence over a user name and password. An empty token counts as none.
        if (token && !token->empty()) {
            std::string value = "Bearer " + std::string(token->expose());
            fresh->authorization.emplace(value);
            util::wipe(value);
        } else if (config.username || config.password) {
            // Either half may be missing: a user "admin" without a password gives "admin:".
            std::string pair = config.username.value_or("") + ":" +
                               std::string(config.password ? config.password->expose() : std::string_view());
            std::string value = "Basic " + util::base64_encode(pair);
            fresh->authorization.emplace(value);
            util::wipe(pair);
            util::wipe(value);
        }
        credentials = fresh;
        return std::shared_ptr<const Credentials>(fresh);
    }
};

util::Result<KubeClient> KubeClient::create(ClientConfig config) {
    global_init();
    auto shared = std::make_shared<Shared>();
    shared->url = QV_TRY(parse_server(config.server));
    shared->request_base = shared->url.base;
    // make_transfer uses the pair only when both are there, so half a pair would otherwise be
    // dropped without a word.
    if (config.client_cert_pem.has_value() != config.client_key_pem.has_value())
        return util::fail("a client certificate needs its key, and a key its certificate");
    if (!config.tls_server_name.empty() && config.tls_server_name != shared->url.host) {
        std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
        curl_url_set(url.get(), CURLUPART_URL, shared->url.base.c_str(), 0);
        if (curl_url_set(url.get(), CURLUPART_HOST, config.tls_server_name.c_str(), 0) != CURLUE_OK)
            return util::fail("the TLS server name is not a host name: " + config.tls_server_name);
        char* out = nullptr;
        curl_url_get(url.get(), CURLUPART_URL, &out, 0);
        shared->request_base = out ? out : shared->url.base;
        curl_free(out);
        while (shared->request_base.ends_with('/')) shared->request_base.pop_back();
        const std::string rule =
            config.tls_server_name + ":" + shared->url.port + ":" + shared->url.host + ":" + shared->url.port;
        shared->connect_to = curl_slist_append(nullptr, rule.c_str());
        const bool default_port = (shared->url.scheme == "https" && shared->url.port == "443") ||
                                  (shared->url.scheme == "http" && shared->url.port == "80");
        shared->host_header = "Host: " + shared->url.host + (default_port ? "" : ":" + shared->url.port);
    }
    // Moved last, because the code above still reads config.
    shared->config = std::move(config);
    return KubeClient(std::move(shared));
}

const std::string& KubeClient::default_namespace() const { return shared_->config.default_namespace; }
const ClientConfig& KubeClient::config() const { return shared_->config; }

// ---------------------------------------------------------------------------------------------
// Transfers

namespace {

// curl keeps raw pointers into this object (error buffer, header nodes, body), so it must not
// move. It cannot be copied and is held by unique_ptr, which lets the vector of running transfers
// grow without shifting it.
struct Transfer {
    std::size_t id = 0;
    ApiRequest request;
    std::string url;
    std::string shown_url;  // for error texts
    std::vector<std::string> header_texts;
    std::vector<curl_slist> header_nodes;
    std::string response;
    char error[CURL_ERROR_SIZE] = {0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_up = 0, last_down = 0;
    bool upload_done = false;
    // Keeps the certificate and key text alive, which curl reads in place.
    std::shared_ptr<const Credentials> credentials;
    CURL* easy = nullptr;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // The handle goes first, as it still points into the buffers wiped after it.
        if (easy) curl_easy_cleanup(easy);
        for (auto& h : header_texts) util::wipe(h);
        util::wipe(request.body);
        util::wipe(response);
    }
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.append(data, size * n);
    t->last_activity = Clock::now();
    // Any other count makes curl abort the transfer with a write error.
    return size * n;
}

int progress(void* user, curl_off_t, curl_off_t down, curl_off_t up_total, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    // curl calls this also when nothing has moved, so the time is renewed only when a counter
    // changed. Otherwise expire_idle would not notice a stalled request.
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = Clock::now();
    }
    if (up_total > 0 && up >= up_total) t->upload_done = true;
    return 0;
}

// Prepares one curl handle whose options point into the new Transfer, into Shared and into the
// credentials; these three must outlive it. Null means curl gave no handle.
std::unique_ptr<Transfer> make_transfer(const KubeClient::Shared& s, std::size_t id, ApiRequest request,
                                        std::shared_ptr<const Credentials> credentials) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->url = s.request_base + t->request.path;
    t->shown_url = s.url.base + t->request.path;
    t->credentials = std::move(credentials);
    // With no body there is nothing to send, so the read limit applies from the start.
    t->upload_done = t->request.body.empty();
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    t->easy = h;
    const ClientConfig& c = s.config;

    curl_easy_setopt(h, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A new request waits to learn whether an open connection can carry it as a further HTTP/2
    // stream before another connection is opened.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.timeouts.connect.count()));
    if (s.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, s.connect_to);
    if (!c.proxy_url.empty()) curl_easy_setopt(h, CURLOPT_PROXY, c.proxy_url.c_str());
    if (!c.disable_compression) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    if (c.insecure_skip_tls_verify) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (c.ca_pem) {
            curl_blob blob{const_cast<char*>(c.ca_pem->data()), c.ca_pem->size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
            // Clears curl's built-in certificate directory, so that only the configured CA counts
            // and the system's roots are not added.
            curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        } else {
            // The system's roots as OpenSSL finds them by default, overrides included.
            if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
            if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
        }
    }
    if (t->credentials->cert_pem && t->credentials->key_pem) {
        const auto& cert = *t->credentials->cert_pem;
        const auto key = t->credentials->key_pem->expose();
        curl_blob cert_blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_NOCOPY};
        curl_blob key_blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }

    // Header lines are our own list nodes over texts the transfer wipes at its end.
    t->header_texts.push_back("Accept: application/json");
    t->header_texts.push_back("User-Agent: quorvane-installer");
    // A header name without a value removes the header. curl would otherwise announce larger
    // bodies with "Expect: 100-continue" and wait for the server's go-ahead.
    t->header_texts.push_back("Expect:");
    if (!t->request.content_type.empty()) t->header_texts.push_back("Content-Type: " + t->request.content_type);
    if (!s.host_header.empty()) t->header_texts.push_back(s.host_header);
    if (t->credentials->authorization)
        t->header_texts.push_back("Authorization: " + std::string(t->credentials->authorization->expose()));
    if (!c.impersonate_user.empty()) t->header_texts.push_back("Impersonate-User: " + c.impersonate_user);
    for (const auto& g : c.impersonate_groups) t->header_texts.push_back("Impersonate-Group: " + g);
    // The nodes are linked only after the last text is in, because a growing header_texts moves
    // its strings and would leave the data pointers dangling.
    t->header_nodes.resize(t->header_texts.size());
    for (std::size_t i = 0; i < t->header_texts.size(); ++i) {
        t->header_nodes[i].data = t->header_texts[i].data();
        t->header_nodes[i].next = i + 1 < t->header_nodes.size() ? &t->header_nodes[i + 1] : nullptr;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_nodes.data());

    if (t->request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
        // curl does not copy the body but reads it from the transfer. The size is passed along, so
        // a zero byte does not end the body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    // Progress calls are off by default in curl, and expire_idle depends on the times they record.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
    return t;
}

KubeError api_error(long status, const std::string& body) {
    // With exceptions off, a body that is not JSON gives a value that is no object, and the error
    // then carries the status alone.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.value("kind", "") == "Status") {
        std::string message = parsed.contains("message") && parsed["message"].is_string() ? parsed["message"].get<std::string>() : "";
        std::string reason = parsed.contains("reason") && parsed["reason"].is_string() ? parsed["reason"].get<std::string>() : "";
        return KubeError::api(status, std::move(reason), std::move(message));
    }
    return KubeError::api(status, "", "");
}

KubeResult<ApiResponse> finish(Transfer& t, CURLcode code) {
    if (code != CURLE_OK) {
        std::string text = t.error[0] ? t.error : curl_easy_strerror(code);
        return std::unexpected(KubeError::transport(t.request.method + " " + t.shown_url + ": " + text));
    }
    ApiResponse response;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
    // Redirects are not followed, so an answer below 400, a 3xx included, is returned as a
    // response.
    if (response.status >= 400) return std::unexpected(api_error(response.status, t.response));
    response.body = std::move(t.response);
    t.response.clear();
    return response;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Batches

struct RequestBatch::State {
    std::shared_ptr<KubeClient::Shared> shared;
    // Borrowed from the pool at the first request and kept until the batch ends.
    CURLM* multi = nullptr;
    std::size_t next_id = 0;
    std::deque<std::pair<std::size_t, ApiRequest>> queued;
    std::vector<std::unique_ptr<Transfer>> running;
    std::deque<Completion> done;
    std::shared_ptr<const Credentials> credentials;
    // One attempt per batch: its requests share the same credentials, and after a failure later
    // additions fail with the same error.
    bool credentials_tried = false;
    std::optional<KubeError> credentials_error;

    ~State() {
        // The order matters: handles leave the multi handle before they are cleaned up, and the
        // multi handle goes back to the pool empty.
        for (auto& t : running) curl_multi_remove_handle(multi, t->easy);
        running.clear();
        for (auto& [id, request] : queued) util::wipe(request.body);
        if (multi) shared->give_back(multi);
    }

    // Each queued id still gets its completion, so a caller counting answers is not left waiting.
    void fail_queued(const KubeError& error) {
        while (!queued.empty()) {
            util::wipe(queued.front().second.body);
            done.push_back({queued.front().first, std::unexpected(error)});
            queued.pop_front();
        }
    }

    void start_queued() {
        const std::size_t limit = std::max<std::size_t>(shared->config.max_connections, 1);
        while (!queued.empty() && running.size() < limit) {
            auto [id, request] = std::move(queued.front());
            queued.pop_front();
            auto t = make_transfer(*shared, id, std::move(request), credentials);
            // A request that cannot start is reported under its own id, and the loop goes on with
            // the next.
            if (!t || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                done.push_back({id, std::unexpected(KubeError::transport("cannot start an HTTP request"))});
                continue;
            }
            running.push_back(std::move(t));
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = std::find_if(running.begin(), running.end(), [&](const auto& t) { return t->easy == msg->easy_handle; });
            if (it == running.end()) continue;
            // The result is read before the handle is removed, as removal makes msg invalid.
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi, (*it)->easy);
            done.push_back({(*it)->id, finish(**it, code)});
            running.erase(it);
        }
    }

    // Requests that made no progress within the read (or write) limit.
    Clock::duration expire_idle() {
        const auto now = Clock::now();
        // Upper bound of the wait. With a limit of 30 s and the last activity 29.8 s ago, the
        // return value drops to 200 ms, so next() wakes in time to expire that request.
        Clock::duration nearest = std::chrono::seconds(1);
        for (auto it = running.begin(); it != running.end();) {
            const auto& limit = (*it)->upload_done ? shared->config.timeouts.read : shared->config.timeouts.write;
            const auto deadline = (*it)->last_activity + limit;
            if (deadline <= now) {
                curl_multi_remove_handle(multi, (*it)->easy);
                const std::string what = (*it)->upload_done ? "no answer" : "the request could not be sent";
                done.push_back({(*it)->id, std::unexpected(KubeError::transport(
                                               (*it)->request.method + " " + (*it)->shown_url + ": " + what + " within " +
                                               std::to_string(limit.count()) + " ms"))});
                it = running.erase(it);
                continue;
            }
            nearest = std::min<Clock::duration>(nearest, deadline - now);
            ++it;
        }
        return nearest;
    }
};

RequestBatch::RequestBatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
RequestBatch::RequestBatch(RequestBatch&&) noexcept = default;
RequestBatch& RequestBatch::operator=(RequestBatch&&) noexcept = default;
RequestBatch::~RequestBatch() = default;

std::size_t RequestBatch::add(ApiRequest request) {
    // Nothing is sent yet; next() starts it. Ids count up from 0 within the batch, and requests
    // may be added between calls of next().
    const std::size_t id = state_->next_id++;
    state_->queued.emplace_back(id, std::move(request));
    return id;
}

// Returns nothing once no request is queued, running or finished. Requests advance only while this
// runs, and completions come in the order they end, which need not be that of the ids.
std::optional<RequestBatch::Completion> RequestBatch::next() {
    State& s = *state_;
    auto pop = [&]() -> std::optional<Completion> {
        if (s.done.empty()) return std::nullopt;
        Completion c = std::move(s.done.front());
        s.done.pop_front();
        return c;
    };
    if (!s.done.empty()) return pop();
    if (!s.credentials_tried && !s.queued.empty()) {
        s.credentials_tried = true;
        auto credentials = s.shared->current_credentials();
        if (credentials) s.credentials = std::move(*credentials);
        else s.credentials_error = std::move(credentials.error());
    }
    if (s.credentials_error) s.fail_queued(*s.credentials_error);
    if (s.multi == nullptr && !s.queued.empty()) {
        s.multi = s.shared->take_multi();
        if (s.multi == nullptr) s.fail_queued(KubeError::transport("cannot start an HTTP client"));
    }
    if (s.multi) s.start_queued();
    while (s.done.empty() && !s.running.empty()) {
        int still = 0;
        curl_multi_perform(s.multi, &still);
        s.collect_finished();
        // Finished requests are collected first, so an answer that has just arrived is not
        // reported as a timeout. Expired ones then free slots for the queue.
        const auto idle_wait = s.expire_idle();
        s.start_queued();
        if (!s.done.empty()) break;
        long curl_wait = -1;
        curl_multi_timeout(s.multi, &curl_wait);
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the limit passes. The
        // shorter of this and curl's own timer wins; for a request just added curl's is 0, so it
        // starts without delay.
        long wait = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(idle_wait).count());
        if (curl_wait >= 0) wait = std::min(wait, curl_wait);
        wait = std::clamp(wait, 0L, 1000L);
        curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    return pop();
}

RequestBatch KubeClient::batch() const {
    auto state = std::make_unique<RequestBatch::State>();
    state->shared = shared_;
    return RequestBatch(std::move(state));
}

KubeResult<ApiResponse> KubeClient::send(ApiRequest request) const {
    RequestBatch b = batch();
    b.add(std::move(request));
    auto completion = b.next();
    if (!completion) return std::unexpected(KubeError::transport("the request was not sent"));
    return std::move(completion->result);
}

// ---------------------------------------------------------------------------------------------
// The requests the installer makes

KubeResult<ServerVersion> KubeClient::version() const {
    auto response = send({"GET", "/version", "", ""});
    if (!response) return std::unexpected(std::move(response.error()));
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_string()) return std::nullopt;
        return parsed[key].get<std::string>();
    };
    auto major = text("major"), minor = text("minor");
    // Both numbers are required, while a missing gitVersion gives an empty text.
    if (!major || !minor) return std::unexpected(KubeError::decode("GET /version: the answer carries no major and minor version"));
    return ServerVersion{*major, *minor, text("gitVersion").value_or("")};
}

ApiRequest access_review_request(const ResourceAttributes& attributes) {
    // No namespace is sent, which for namespaced resources asks about all namespaces.
    nlohmann::ordered_json body = {
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SelfSubjectAccessReview"},
        {"spec",
         {{"resourceAttributes",
           {{"group", attributes.group}, {"resource", attributes.resource}, {"verb", attributes.verb}}}}}};
    return {"POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", "application/json", body.dump()};
}

KubeResult<bool> access_review_allowed(const ApiResponse& response) {
    auto parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (!parsed.is_object()) return std::unexpected(KubeError::decode("the access review answer is not a JSON object"));
    const auto status = parsed.find("status");
    // A missing or null status or allowed counts as not allowed, while a value of the wrong type
    // is an error.
    if (status == parsed.end() || status->is_null()) return false;
    if (!status->is_object()) return std::unexpected(KubeError::decode("the access review status is not an object"));
    const auto allowed = status->find("allowed");
    if (allowed == status->end() || allowed->is_null()) return false;
    if (!allowed->is_boolean()) return std::unexpected(KubeError::decode("the access review's allowed is not a boolean"));
    return allowed->get<bool>();
}

KubeResult<bool> KubeClient::self_subject_access_review(const ResourceAttributes& attributes) const {
    auto response = send(access_review_request(attributes));
    if (!response) return std::unexpected(std::move(response.error()));
    return access_review_allowed(*response);
}

namespace {

KubeResult<void> apply(const KubeClient& client, std::string path, std::string_view object, const ApplyOptions& options) {
    path += "?fieldManager=" + escape_segment(options.field_manager);
    // Forcing takes over fields that another manager owns; without it the server answers such a
    // conflict with an error.
    if (options.force) path += "&force=true";
    auto response = client.send({"PATCH", std::move(path), "application/apply-patch+yaml", std::string(object)});
    if (!response) return std::unexpected(std::move(response.error()));
    // The server returns the applied object, which for a Secret holds its data.
    util::wipe(response->body);
    return {};
}

}  // namespace

KubeResult<void> KubeClient::apply_namespace(std::string_view name, std::string_view object, const ApplyOptions& options) const {
    return apply(*this, "/api/v1/namespaces/" + escape_segment(name), object, options);
}

KubeResult<void> KubeClient::apply_secret(std::string_view namespace_name, std::string_view name, std::string_view object,
                                          const ApplyOptions& options) const {
    return apply(*this, "/api/v1/namespaces/" + escape_segment(namespace_name) + "/secrets/" + escape_segment(name), object,
                 options);
}

}  // namespace installer_commons::kube
