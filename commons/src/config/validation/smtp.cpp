#include "config/validation/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/text.h"
#include "config/validation/domain.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/log.h"
#include "util/net.h"
#include "util/secret.h"
#include "util/unicode.h"

namespace installer_commons::config::validation {

QV_LOG_TARGET("installer_commons::config::validation::smtp")

namespace {

using Clock = std::chrono::steady_clock;

// The public roots the TLS client trusts unless the caller names its own: the Mozilla set
// that the ca-certificates package keeps as one bundle.
constexpr const char* builtin_roots_bundle = "/etc/ssl/certs/ca-certificates.crt";

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_local_part_char(char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

bool is_label_host(std::string_view domain) {
    if (domain.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_ascii_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_address_literal(std::string_view domain) {
    if (domain.size() < 2 || domain.front() != '[' || domain.back() != ']') return false;
    const std::string inner(domain.substr(1, domain.size() - 2));
    if (inner.empty()) return false;
    for (char c : inner)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    unsigned char buf[16];
    return ::inet_pton(AF_INET, inner.c_str(), buf) == 1 || ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
}

bool domain_part_passes(std::string_view domain) { return is_label_host(domain) || is_address_literal(domain); }

std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// The prepared TLS client: trust anchors and protocol floor.
util::Result<std::unique_ptr<SSL_CTX, SslCtxDeleter>> make_tls_context(const SmtpTestOptions& options) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return util::fail(openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const std::string roots = options.ca_file.value_or(builtin_roots_bundle);
    if (SSL_CTX_load_verify_locations(ctx.get(), roots.c_str(), nullptr) != 1)
        return util::fail("cannot load the trusted root certificates from " + roots + ": " + openssl_error_text());
    return ctx;
}

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after the code and its separator

    bool positive() const { return code >= 200 && code < 400; }
    std::string text() const {
        std::string out;
        for (const auto& l : lines) {
            if (!out.empty()) out += ' ';
            out += l;
        }
        return out;
    }
};

std::string negative_reply_text(const Reply& r) {
    const char* kind = r.code >= 500 ? "permanent error" : r.code >= 400 ? "transient error" : "unexpected reply";
    return std::string(kind) + " (" + std::to_string(r.code) + "): " + r.text();
}

// One SMTP conversation on a connected socket, every read and write bounded.
class Conversation {
public:
    Conversation(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
    ~Conversation() {
        if (ssl_) SSL_shutdown(ssl_.get());
        ::close(fd_);
    }

    util::Status start_tls(SSL_CTX* ctx, const std::string& host) {
        ERR_clear_error();
        ssl_.reset(SSL_new(ctx));
        if (!ssl_) return util::fail("TLS error: " + openssl_error_text());
        SSL_set_fd(ssl_.get(), fd_);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
        if (is_ipv4_address(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
        const auto deadline = Clock::now() + limit_;
        while (true) {
            const int rc = SSL_connect(ssl_.get());
            if (rc == 1) return {};
            const int err = SSL_get_error(ssl_.get(), rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                QV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
                continue;
            }
            const long verify = SSL_get_verify_result(ssl_.get());
            if (verify != X509_V_OK)
                return util::fail(std::string("TLS error: certificate verification failed: ") +
                                  X509_verify_cert_error_string(verify));
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                return util::fail("TLS error: the connection was closed during the handshake");
            return util::fail("TLS error: " + openssl_error_text());
        }
    }

    util::Status send(std::string_view line) {
        const auto deadline = Clock::now() + limit_;
        std::size_t done = 0;
        while (done < line.size()) {
            const auto chunk = line.substr(done);
            if (ssl_) {
                ERR_clear_error();
                const int rc = SSL_write(ssl_.get(), chunk.data(), static_cast<int>(chunk.size()));
                if (rc > 0) {
                    done += static_cast<std::size_t>(rc);
                    continue;
                }
                const int err = SSL_get_error(ssl_.get(), rc);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    QV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
                    continue;
                }
                return util::fail("Connection error: TLS write failed: " + openssl_error_text());
            }
            const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                QV_TRY_VOID(wait(POLLOUT, deadline));
                continue;
            }
            return util::fail(std::string("Connection error: ") + std::strerror(errno));
        }
        return {};
    }

    // Reads one reply, single- or multi-line, within the limit.
    util::Result<Reply> read_reply() {
        const auto deadline = Clock::now() + limit_;
        Reply reply;
        while (true) {
            std::string line = QV_TRY(read_line(deadline));
            if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
                !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
                (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
                return util::fail("Invalid response: " + line);
            const int code = std::stoi(line.substr(0, 3));
            if (reply.code != 0 && code != reply.code) return util::fail("Invalid response: " + line);
            reply.code = code;
            reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
            if (line.size() == 3 || line[3] == ' ') return reply;
        }
    }

    util::Result<Reply> command(std::string_view line) {
        QV_TRY_VOID(send(line));
        return read_reply();
    }

private:
    util::Status wait(short events, Clock::time_point deadline) {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return util::fail("Connection error: timed out");
            pollfd p{fd_, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left));
            if (rc > 0) return {};
            if (rc < 0 && errno != EINTR) return util::fail(std::string("Connection error: ") + std::strerror(errno));
        }
    }

    util::Result<std::string> read_line(Clock::time_point deadline) {
        while (true) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer_.size() > 64 * 1024) return util::fail("Invalid response: line too long");
            char chunk[4096];
            if (ssl_) {
                ERR_clear_error();
                const int rc = SSL_read(ssl_.get(), chunk, sizeof chunk);
                if (rc > 0) {
                    buffer_.append(chunk, static_cast<std::size_t>(rc));
                    continue;
                }
                const int err = SSL_get_error(ssl_.get(), rc);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    QV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
                    continue;
                }
                if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                    return util::fail("Connection error: the server closed the connection");
                return util::fail("Connection error: TLS read failed: " + openssl_error_text());
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return util::fail("Connection error: the server closed the connection");
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                QV_TRY_VOID(wait(POLLIN, deadline));
                continue;
            }
            return util::fail(std::string("Connection error: ") + std::strerror(errno));
        }
    }

    int fd_;
    std::chrono::milliseconds limit_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    std::string buffer_;
};

// Resolves the host and connects to the first address that answers, each attempt bounded.
util::Result<int> connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    auto addresses = util::net::resolve_tcp(host, port);
    if (!addresses)
        return util::fail("Connection error: failed to lookup address information: " + addresses.error());
    std::string last = "no address";
    for (const addrinfo* a = addresses->first(); a != nullptr; a = a->ai_next) {
        auto attempt = util::net::connect_address(*a, Clock::now() + limit);
        if (attempt.failure == util::net::ConnectAttempt::Failure::none) return attempt.fd;
        last = attempt.failure == util::net::ConnectAttempt::Failure::timeout ? "connection timed out" : attempt.error;
    }
    return util::fail("Connection error: " + last);
}

std::vector<std::string> auth_mechanisms(const Reply& ehlo) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        const std::string line = util::ascii_upper(ehlo.lines[i]);
        if (line.rfind("AUTH", 0) != 0 || line.size() < 5 || (line[4] != ' ' && line[4] != '=')) continue;
        std::size_t pos = 5;
        while (pos < line.size()) {
            const std::size_t end = line.find(' ', pos);
            const std::string word = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (!word.empty()) out.push_back(word);
            if (end == std::string::npos) break;
            pos = end + 1;
        }
    }
    return out;
}

util::Status expect(const util::Result<Reply>& reply, int code) {
    if (!reply) return util::fail(reply.error());
    if (reply->code != code) return util::fail(negative_reply_text(*reply));
    return {};
}

// Sends a secret line and wipes the buffer whatever happens.
util::Result<Reply> secret_command(Conversation& c, std::string line) {
    auto reply = c.command(line);
    util::wipe(line);
    return reply;
}

util::Status authenticate(Conversation& c, const Reply& ehlo, const std::string& user, const std::string& password) {
    const auto mechs = auth_mechanisms(ehlo);
    const auto offered = [&](std::string_view m) { return std::find(mechs.begin(), mechs.end(), m) != mechs.end(); };
    if (offered("PLAIN")) {
        QV_DEBUG("SMTP check: authenticating with PLAIN");
        std::string token = std::string(1, '\0') + user + std::string(1, '\0') + password;
        std::string line = "AUTH PLAIN " + util::base64_encode(token) + "\r\n";
        util::wipe(token);
        return expect(secret_command(c, std::move(line)), 235);
    }
    if (offered("LOGIN")) {
        QV_DEBUG("SMTP check: authenticating with LOGIN");
        QV_TRY_VOID(expect(c.command("AUTH LOGIN\r\n"), 334));
        QV_TRY_VOID(expect(secret_command(c, util::base64_encode(user) + "\r\n"), 334));
        return expect(secret_command(c, util::base64_encode(password) + "\r\n"), 235);
    }
    return util::fail("No compatible authentication mechanism was found");
}

FieldErrorMap all_error(std::string code, std::string message) {
    FieldErrorMap map;
    map.add("__all__", FieldError{std::move(code), std::move(message), {}});
    return map;
}

}  // namespace

bool is_valid_email(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (text.empty() || at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    if (util::count_code_points(local) > 64 || util::count_code_points(domain) > 255) return false;
    if (local.empty() || !std::all_of(local.begin(), local.end(), is_local_part_char)) return false;
    if (domain_part_passes(domain)) return true;
    const std::string input(domain);
    char* ascii = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return false;
    const bool ok = domain_part_passes(ascii);
    idn2_free(ascii);
    return ok;
}

FieldErrorMap run_smtp_live_test(const SmtpClientValues& values, const SmtpTestOptions& options) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
    if (values.use_ssl) {
        auto ctx = make_tls_context(options);
        if (!ctx) return all_error("smtp_tls_init", "Failed to configure SMTP TLS: " + ctx.error().message());
        tls = std::move(*ctx);
    }
    const auto credentials_failed = [](const util::Error& e) {
        QV_DEBUG("SMTP check failed: {}", e.message());
        return all_error("smtp_credentials", "SMTP credential check failed: " + e.message());
    };

    auto fd = connect_to(values.host, values.port, options.io_timeout);
    if (!fd) return credentials_failed(fd.error());
    Conversation c(*fd, options.io_timeout);
    if (tls)
        if (auto s = c.start_tls(tls.get(), values.host); !s) return credentials_failed(s.error());
    if (auto s = expect(c.read_reply(), 220); !s) return credentials_failed(s.error());
    auto ehlo = c.command("EHLO [127.0.0.1]\r\n");
    if (auto s = expect(ehlo, 250); !s) return credentials_failed(s.error());
    if (!values.username.empty() || !values.password.empty())
        if (auto s = authenticate(c, *ehlo, values.username, values.password); !s) return credentials_failed(s.error());
    auto noop = c.command("NOOP\r\n");
    if (!noop) return credentials_failed(noop.error());
    if (auto s = expect(c.command("QUIT\r\n"), 221); !s) return credentials_failed(s.error());
    if (noop->code < 200 || noop->code >= 300) {
        QV_DEBUG("SMTP check: the server answered NOOP with {}", negative_reply_text(*noop));
        return all_error("smtp_connection", "SMTP server refused the connection");
    }
    return {};
}

FieldErrorMap check_smtp_client_values(const SmtpClientValues& values, const SmtpTestOptions& options) {
    FieldErrorMap map;
    if (!is_valid_host_name(values.host))
        map.add("host", FieldError{"Invalid hostname", "Must be a valid hostname", {{"value", values.host}}});
    if (values.port == 0)
        map.add("port", FieldError{"range", "Port must be between 1 and 65535", {{"min", 1}, {"max", 65535}, {"value", values.port}}});
    if (!is_valid_email(values.from))
        map.add("from", FieldError{"email", "Must be a valid email address", {{"value", values.from}}});
    if (!map.is_empty() || !values.existing_secret.empty()) return map;
    return run_smtp_live_test(values, options);
}

}  // namespace installer_commons::config::validation
