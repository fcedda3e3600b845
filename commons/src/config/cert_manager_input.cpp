#include "config/cert_manager_input.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

#include "util/files.h"
#include "util/http.h"
#include "util/log.h"
#include "util/net.h"
#include "util/secret.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace installer_commons::config {

QV_LOG_TARGET("installer_commons::config::cert_manager_input")

namespace {

namespace ssh = installer::utils::ssh;
using validation::FieldError;
using validation::FieldErrorMap;

constexpr const char* dns_failure = "DNS resolution failed: Failed to resolve domain name";
constexpr const char* reach_failure = "HTTP reachability check failed: Failed to reach domain";

// The address texts the domain resolves to, or the resolver's error text.
std::expected<std::set<std::string>, std::string> resolve(const std::string& domain, std::uint16_t port) {
    if (domain.empty()) return std::unexpected(std::string("empty host name"));
    auto addresses = util::net::resolve_tcp(domain, port);
    if (!addresses) return std::unexpected(addresses.error());
    auto out = addresses->texts();
    if (out.empty()) return std::unexpected(std::string("no addresses found"));
    return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
    const std::string lower = util::ascii_lower(content_type);
    const auto pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    std::string value = lower.substr(pos + 8);
    value = value.substr(0, value.find(';'));
    std::erase_if(value, [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; });
    return value;
}

// Converts with iconv; a sequence that does not decode becomes U+FFFD. Unknown charsets read as
// UTF-8.
std::string convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return util::to_utf8_lossy(bytes);
    std::string out;
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            out += "\xEF\xBF\xBD";  // EILSEQ or a truncated sequence at the end
            ++in;
            --in_left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    ::iconv_close(cd);
    return out;
}

// The body as text: a byte-order mark chooses the encoding, else the Content-Type's charset,
// else UTF-8.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return util::to_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return convert_to_utf8(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return convert_to_utf8(bytes.substr(2), "UTF-16LE");
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::to_utf8_lossy(bytes);
    return convert_to_utf8(bytes, charset);
}

void sleep_for(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

// Starts one responder per node, sends the GETs, and always stops the responders.
CheckOutcome probe(const std::vector<KubernetesProvisioningNodeConfig>& nodes, const SshConfig& ssh_config,
                   const std::string& domain, const Http01Options& options) {
    if (nodes.empty()) return std::unexpected(std::string("HTTP-01 validation: node list is empty"));
    const std::string token = options.make_token ? options.make_token() : util::Uuid::new_v4().to_string();

    std::vector<std::jthread> responders;
    responders.reserve(nodes.size());
    for (const auto& node : nodes)
        responders.emplace_back([ssh_config, node, token, &options](std::stop_token stop) {
            // The probe's outcome does not depend on a responder, but a responder that never
            // served the token is the likely cause of a failed probe: its error is logged.
            auto served = start_token_responder(ssh_config, node, token, stop, options);
            if (!served && !stop.stop_requested())
                QV_WARN("HTTP-01 validation: nc listener on '{}' ended with an error: {}", node.hostname, served.error());
        });
    struct StopAll {
        std::vector<std::jthread>& threads;
        ~StopAll() {
            for (auto& t : threads) t.request_stop();
            for (auto& t : threads) t.join();
        }
    } stop_all{responders};

    const std::string url = "http://" + domain + ":" + std::to_string(options.probe_port) + "/";
    sleep_for(options.pause_before_first_request);
    QV_INFO("HTTP-01 validation: sending GET {}", url);

    std::string last_failure;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        util::http::Request request;
        request.url = url;
        request.timeout = options.request_timeout;
        auto response = util::http::perform(request);
        if (!response) {
            QV_WARN("HTTP-01 validation: GET {} failed on attempt {}: {}", url, attempt, response.error().message());
            last_failure = "Failed to make GET request to " + url + ": " + response.error().message();
        } else {
            const std::string body = decode_body(response->body, response->content_type);
            if (body.find(token) != std::string::npos) return {};
            QV_WARN("HTTP-01 validation: token mismatch on attempt {} (body: {}), retrying...", attempt,
                    util::debug_quoted(body));
            last_failure = "Failed to validated token: expected " + token + ", got " + body;
        }
        sleep_for(options.pause_after_failure);
    }
    return std::unexpected(last_failure);
}

std::string home_expanded(const std::string& path) {
    if (path != "~" && !path.starts_with("~/")) return path;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return path;
    return std::string(home) + path.substr(1);
}

}  // namespace

std::string token_responder_command(const std::string& token, std::chrono::seconds lifetime, std::uint16_t port) {
    return "timeout " + std::to_string(lifetime.count()) + " bash -c 'while true; do printf \"" +
           "HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nContent-Length: " + std::to_string(token.size()) +
           "\\r\\nConnection: close\\r\\n\\r\\n" + token + "\" | sudo nc -l -p " + std::to_string(port) +
           " -q 1; done'";
}

CheckOutcome start_token_responder(SshConfig ssh_config, KubernetesProvisioningNodeConfig node, std::string token,
                                   std::stop_token stop, const Http01Options& options) {
    // The token is a UUID from our own source; the command is built only from it and numbers.
    const std::string command = token_responder_command(token, options.responder_lifetime, options.listener_port);
    const std::string& host = node.hostname;
    QV_INFO("HTTP-01 validation: starting nc listener on {} with token '{}'", host, token);

    const std::string user = ssh_config.user;
    ssh::SshManager manager(std::move(ssh_config), options.ssh);
    ssh::CallLimits limits;
    limits.stop = stop;
    const std::uint16_t port = node.ssh_port.value_or(22);

    auto key = manager.load_identity();
    if (!key) return std::unexpected("nc listener: failed to connect to '" + host + "': " + key.error().display());
    auto connection = manager.connect_and_authenticate(user, host, port, **key, &limits);
    if (!connection)
        return std::unexpected("nc listener: failed to connect to '" + host + "': " + connection.error().display());
    auto channel = connection->open_session_channel(&limits);
    if (!channel) return std::unexpected("nc listener: failed to start on '" + host + "': " + channel.error().display());
    if (auto started = channel->request_exec(command, &limits); !started)
        return std::unexpected("nc listener: failed to start on '" + host + "': " + started.error().display());

    limits.deadline = std::chrono::steady_clock::now() + options.responder_wait;
    auto output = ssh::exec_command(*channel, ssh::connection_label(user, host, port), &limits);
    if (output) return {};
    if (limits.hit == ssh::CallLimits::Hit::stopped) return std::unexpected(std::string("nc listener cancelled"));
    const std::string wait_text = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(options.responder_wait).count());
    if (limits.hit == ssh::CallLimits::Hit::deadline) {
        QV_ERROR("nc listener on '{}' timed out after {}s", host, wait_text);
        ssh_channel_send_eof(channel->get());
        ssh_channel_close(channel->get());
        return std::unexpected("nc listener on '" + host + "' timed out after " + wait_text + " seconds");
    }
    QV_ERROR("nc listener on '{}' failed: {}", host, output.error().display());
    return std::unexpected(output.error().display());
}

CheckOutcome check_http01_reachability(const std::vector<KubernetesProvisioningNodeConfig>& nodes, const SshConfig& ssh,
                                       const std::string& domain, const Http01Options& options) {
    QV_INFO("HTTP-01 validation: resolving domain '{}'...", domain);
    auto addresses = resolve(domain, options.probe_port);
    if (!addresses) {
        QV_WARN("HTTP-01 validation: DNS check failed: {}", addresses.error());
        return std::unexpected(std::string(dns_failure));
    }
    for (const auto& node : nodes) {
        if (node.hostname == domain || addresses->contains(util::net::address_normal_form(node.hostname))) {
            QV_INFO("HTTP-01 validation: DNS check passed \xE2\x80\x94 '{}' resolves to a node address.", domain);
            return {};
        }
    }
    QV_INFO("HTTP-01 validation: '{}' resolves to none of the node addresses \xE2\x80\x94{}falling back to the reachability probe.",
            domain, std::string(14, ' '));
    auto probed = probe(nodes, ssh, domain, options);
    if (!probed) {
        QV_WARN("HTTP-01 validation: HTTP reachability check failed: {}", probed.error());
        return std::unexpected(std::string(reach_failure));
    }
    QV_INFO("HTTP-01 validation: HTTP reachability check passed.");
    return {};
}

std::optional<FieldError> check_tls_file(const std::string& label, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
    return FieldError{"cert_file_missing", label + " not found: " + path, {}};
}

namespace {

// The head of a file that is looked at: a certificate, a whole chain or a key is far smaller.
constexpr std::size_t tls_head_bytes = 64 * 1024;

// The first 64 KiB of a file. Read with plain system calls into a buffer that is wiped: a
// private key's bytes are left nowhere.
std::expected<util::SecretString, util::ReadError> read_head(const std::string& path) {
    auto text = util::read_file_head(path, util::Contents::secret, tls_head_bytes);
    if (!text) return std::unexpected(text.error());
    util::SecretString out(*text);
    util::wipe(*text);
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unique_ptr<BIO, decltype(&BIO_free)> memory_bio(std::string_view bytes) {
    return {BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free};
}

// A passphrase is never asked for on a terminal: the callback answers none and notes that one
// was wanted.
int no_passphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* user) {
    *static_cast<bool*>(user) = true;
    return -1;
}

// "2031-01-01 00:00:00 UTC".
std::string time_text(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The error of a file's head that lacks the PEM block of its kind.
std::optional<FieldError> pem_block_missing(std::string_view text, const std::string& path, TlsFile which) {
    if (which == TlsFile::certificate) {
        if (text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) return std::nullopt;
        return FieldError{"cert_not_pem_certificate",
                          "Certificate file holds no PEM certificate (-----BEGIN CERTIFICATE-----): " + path, {}};
    }
    const bool pem_key = text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos ||
                         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
                         text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos ||
                         text.find("-----BEGIN EC PRIVATE KEY-----") != std::string_view::npos;
    if (pem_key) return std::nullopt;
    return FieldError{"cert_key_not_pem",
                      "Private key file holds no PEM private key for TLS (an SSH key cannot be used): " + path, {}};
}

// The first certificate of the file (the leaf of a full chain), or the error under the
// certificate field.
std::expected<Certificate, FieldError> read_leaf(const std::string& path) {
    const auto head = read_head(path);
    if (!head)
        return std::unexpected(
            FieldError{"cert_unreadable", "Certificate file cannot be read (" + head.error().text() + "): " + path, {}});
    if (auto missing = pem_block_missing(head->expose(), path, TlsFile::certificate)) return std::unexpected(*missing);
    ERR_clear_error();
    auto bio = memory_bio(head->expose());
    bool asked = false;
    Certificate leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, &asked) : nullptr);
    ERR_clear_error();
    if (!leaf)
        return std::unexpected(
            FieldError{"cert_unreadable", "Certificate file holds a PEM certificate that cannot be read: " + path, {}});
    return leaf;
}

// None while the certificate is within its validity dates.
std::optional<FieldError> check_validity(X509* leaf, const std::string& path) {
    const ASN1_TIME* not_before = X509_get0_notBefore(leaf);
    const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
    const int from = X509_cmp_current_time(not_before);
    const int until = X509_cmp_current_time(not_after);
    // 0: a date that does not read (a month 13, a letter, no time zone), so no one can tell
    // whether the certificate is valid now.
    if (from == 0 || until == 0)
        return FieldError{"cert_unreadable",
                          "Certificate file holds a certificate whose validity dates cannot be read: " + path, {}};
    if (from > 0)
        return FieldError{"cert_not_yet_valid",
                          "Certificate is not valid yet (valid from " + time_text(not_before) + "): " + path, {}};
    if (until < 0)
        return FieldError{"cert_expired", "Certificate has expired (on " + time_text(not_after) + "): " + path, {}};
    return std::nullopt;
}

// The private key of the file, or the error under the key field. An encrypted key is refused:
// the key goes to the cluster as it is, and a TLS server cannot use it without its passphrase.
std::expected<PrivateKey, FieldError> read_private_key(const std::string& path) {
    const auto head = read_head(path);
    if (!head)
        return std::unexpected(
            FieldError{"cert_key_unreadable", "Private key file cannot be read (" + head.error().text() + "): " + path, {}});
    if (auto missing = pem_block_missing(head->expose(), path, TlsFile::key)) return std::unexpected(*missing);
    ERR_clear_error();
    auto bio = memory_bio(head->expose());
    bool asked = false;
    PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, &asked) : nullptr);
    ERR_clear_error();
    if (key) return key;
    if (asked)
        return std::unexpected(FieldError{
            "cert_key_encrypted", "Private key file is protected by a passphrase; give the key without one: " + path, {}});
    return std::unexpected(
        FieldError{"cert_key_unreadable", "Private key file holds a PEM private key that cannot be read: " + path, {}});
}

}  // namespace

std::optional<FieldError> check_tls_contents(const std::string& path, TlsFile which) {
    const auto head = read_head(path);
    // An unreadable file is reported by the reading of its contents (check_tls_pair).
    if (!head) return std::nullopt;
    return pem_block_missing(head->expose(), path, which);
}

std::optional<FieldErrorMap> check_tls_pair(const std::string& cert_path, const std::string& key_path) {
    FieldErrorMap map;
    Certificate leaf;
    PrivateKey key;
    if (auto e = check_tls_file("Certificate file", cert_path)) map.add("cert_path", *e);
    else if (auto read = read_leaf(cert_path); !read) map.add("cert_path", read.error());
    else {
        leaf = std::move(*read);
        if (auto v = check_validity(leaf.get(), cert_path)) map.add("cert_path", *v);
    }
    if (auto e = check_tls_file("Private key file", key_path)) map.add("key_path", *e);
    else if (auto read = read_private_key(key_path); !read) map.add("key_path", read.error());
    else key = std::move(*read);
    if (leaf && key) {
        const bool matches = X509_check_private_key(leaf.get(), key.get()) == 1;
        ERR_clear_error();
        if (!matches)
            map.add("key_path", FieldError{"cert_key_mismatch", "Private key does not belong to the certificate: " + key_path, {}});
    }
    if (map.is_empty()) return std::nullopt;
    return map;
}

std::optional<FieldErrorMap> validate_cert_manager_input(const CertManagerInput& input, const std::string& hostname,
                                                         const std::optional<Infrastructure>& infrastructure,
                                                         const std::optional<SshConfig>& ssh,
                                                         const Http01Options& options) {
    FieldErrorMap map;
    if (const auto* manual = std::get_if<CertManagerInput::Manual>(&input.method)) {
        if (auto pair = check_tls_pair(home_expanded(manual->cert_path), home_expanded(manual->key_path))) map = std::move(*pair);
    } else if (std::holds_alternative<CertManagerInput::Http01>(input.method)) {
        const auto* existing = infrastructure ? std::get_if<Infrastructure::K8sInstallation>(&infrastructure->variant) : nullptr;
        if (existing == nullptr) {
            map.add("http01", FieldError{"http01_validation_failed",
                                         "HTTP01 validation is only supported  when VMs are only provisioned", {}});
        } else if (ssh) {
            std::vector<KubernetesProvisioningNodeConfig> nodes = existing->kuberenetes_cluster.control_plane_nodes;
            const auto& workers = existing->kuberenetes_cluster.worker_nodes;
            nodes.insert(nodes.end(), workers.begin(), workers.end());
            if (auto outcome = check_http01_reachability(nodes, *ssh, hostname, options); !outcome)
                map.add("http01", FieldError{"http01_validation_failed", outcome.error(), {}});
        }
    } else if (const auto* dns01 = std::get_if<CertManagerInput::Dns01>(&input.method)) {
        if (dns01->credentials.empty())
            map.add("credentials", FieldError{"dns01_missing_credentials", "DNS01 resolver credentials are required", {}});
    }
    if (map.is_empty()) return std::nullopt;
    return map;
}

}  // namespace installer_commons::config
