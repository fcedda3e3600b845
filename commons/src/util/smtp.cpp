/*
 * Carries an SMTP exchange over a socket, in plain text or TLS. A caller gets a socket from
 * connect_to(), wraps it in a Conversation, may call start_tls(), and then alternates commands and
 * replies. Sending and reading choose TLS by whether ssl_ is set. Each operation computes one
 * deadline at its start and passes it to wait(), which polls when the socket isn't ready. Received
 * bytes gather in buffer_, from which read_line() cuts lines and read_reply() builds replies.
 */
#include "util/smtp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/net.h"

namespace installer_commons::util::smtp {
namespace {

// The public roots the TLS client trusts unless the caller names its own: the Mozilla set
// that the ca-certificates package keeps as one bundle.
constexpr const char* builtin_roots_bundle = "/etc/ssl/certs/ca-certificates.crt";

// Reports the oldest queued error and drops the rest, so that a later failure isn't explained by
// leftovers from this one.
std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

void TlsContextDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
void TlsSessionDeleter::operator()(SSL* s) const { SSL_free(s); }

std::string Reply::text() const {
    std::string out;
    for (const auto& l : lines) {
        // The separator depends on the text so far, so empty leading lines add no blank: "", "a",
        // "b" gives "a b".
        if (!out.empty()) out += ' ';
        out += l;
    }
    return out;
}

std::string negative_reply_text(const Reply& r) {
    // Tested from the top down: 550 is permanent, 421 transient, and anything below 400, such as
    // 354, unexpected.
    const char* kind = r.code >= 500 ? "permanent error" : r.code >= 400 ? "transient error" : "unexpected reply";
    return std::string(kind) + " (" + std::to_string(r.code) + "): " + r.text();
}

Result<TlsContext> make_tls_context(const std::optional<std::string>& ca_file) {
    ERR_clear_error();
    TlsContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A client context doesn't verify its peer by default; with this, a bad certificate chain
    // fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const std::string roots = ca_file.value_or(builtin_roots_bundle);
    if (SSL_CTX_load_verify_locations(ctx.get(), roots.c_str(), nullptr) != 1)
        return fail("cannot load the trusted root certificates from " + roots + ": " + openssl_error_text());
    return ctx;
}

Result<int> connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    auto addresses = net::resolve_tcp(host, port);
    if (!addresses)
        return fail("Connection error: failed to lookup address information: " + addresses.error());
    std::string last = "no address";
    for (const addrinfo* a = addresses->first(); a != nullptr; a = a->ai_next) {
        // The deadline starts anew for each address, so a host with three silent addresses can
        // take three times the limit. If all fail, only the last one's cause is reported.
        auto attempt = net::connect_address(*a, Clock::now() + limit);
        if (attempt.failure == net::ConnectAttempt::Failure::none) return attempt.fd;
        last = attempt.failure == net::ConnectAttempt::Failure::timeout ? "connection timed out" : attempt.error;
    }
    return fail("Connection error: " + last);
}

Conversation::Conversation(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}

Conversation::~Conversation() {
    // The shutdown notice needs the socket, so it goes out before the close. The session itself is
    // freed after this body, and SSL_set_fd leaves closing the descriptor to this class.
    if (ssl_) SSL_shutdown(ssl_.get());
    ::close(fd_);
}

// After a failed handshake ssl_ stays set, so a later send() doesn't fall back to plain text.
Status Conversation::start_tls(SSL_CTX* ctx, const std::string& host, bool host_is_ip_address) {
    ERR_clear_error();
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return fail("TLS error: " + openssl_error_text());
    SSL_set_fd(ssl_.get(), fd_);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (host_is_ip_address) {
        // An address is matched against the certificate's IP entries. No server name is sent for
        // it, since that TLS extension carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        // A wildcard must fill a whole label: "*.example.com" can match, "m*.example.com" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    const auto deadline = Clock::now() + limit_;
    while (true) {
        const int rc = SSL_connect(ssl_.get());
        if (rc == 1) return {};
        const int err = SSL_get_error(ssl_.get(), rc);
        // The direction to wait for comes from OpenSSL: a handshake alternates between reading and
        // writing, whichever call is running.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            QV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
            continue;
        }
        // Asked before the error queue, because it names the exact certificate problem where the
        // queue has only a general failure.
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK)
            return fail(std::string("TLS error: certificate verification failed: ") +
                              X509_verify_cert_error_string(verify));
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return fail("TLS error: the connection was closed during the handshake");
        return fail("TLS error: " + openssl_error_text());
    }
}

// Writes the text as given and adds no line ending, so the caller includes "\r\n".
Status Conversation::send(std::string_view line) {
    const auto deadline = Clock::now() + limit_;
    std::size_t done = 0;
    while (done < line.size()) {
        const auto chunk = line.substr(done);
        if (ssl_) {
            // SSL_get_error also looks at the thread's error queue, so a stale entry would make a
            // mere wait look like a failure.
            ERR_clear_error();
            const int rc = SSL_write(ssl_.get(), chunk.data(), static_cast<int>(chunk.size()));
            if (rc > 0) {
                done += static_cast<std::size_t>(rc);
                continue;
            }
            const int err = SSL_get_error(ssl_.get(), rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                QV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
                // done is unchanged, so the next round repeats SSL_write with the same data, as
                // OpenSSL requires after a wait.
                continue;
            }
            return fail("Connection error: TLS write failed: " + openssl_error_text());
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            QV_TRY_VOID(wait(POLLOUT, deadline));
            continue;
        }
        return fail(std::string("Connection error: ") + std::strerror(errno));
    }
    return {};
}

// Reads one reply, single- or multi-line, within the limit.
Result<Reply> Conversation::read_reply() {
    // One deadline covers all lines of the reply, so waiting for many slow lines doesn't extend
    // the limit.
    const auto deadline = Clock::now() + limit_;
    Reply reply;
    while (true) {
        std::string line = QV_TRY(read_line(deadline));
        // The length is tested first, which keeps the index accesses in range. A bare "250" is
        // accepted; "250x" is not.
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            return fail("Invalid response: " + line);
        const int code = std::stoi(line.substr(0, 3));
        // Code 0 marks that no line was read yet; later lines must repeat the first one's code.
        if (reply.code != 0 && code != reply.code) return fail("Invalid response: " + line);
        reply.code = code;
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        // A hyphen announces more lines: "250-SIZE" goes on, "250 OK" or a bare "250" ends the
        // reply.
        if (line.size() == 3 || line[3] == ' ') return reply;
    }
}

Result<Reply> Conversation::command(std::string_view line) {
    QV_TRY_VOID(send(line));
    return read_reply();
}

Status Conversation::wait(short events, Clock::time_point deadline) {
    while (true) {
        // Recomputed each round, so interruptions by signals don't lengthen the wait. Fractions of
        // a millisecond are cut off, so less than one left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("Connection error: timed out");
        pollfd p{fd_, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        // This also covers a hang-up or socket error; the caller's next read or write then reports
        // it.
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return fail(std::string("Connection error: ") + std::strerror(errno));
    }
}

Result<std::string> Conversation::read_line(Clock::time_point deadline) {
    while (true) {
        // Buffered data is searched before any read: one chunk may hold "250-a\r\n250 b\r\n", and
        // the second line must be served without waiting for the network.
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Bounds memory when no newline comes. The check precedes each read of at most 4096 bytes,
        // so the buffer can reach 69632 bytes before it is refused.
        if (buffer_.size() > 64 * 1024) return fail("Invalid response: line too long");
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
            // The first case is a proper TLS close, the second a connection that ended without
            // one. Either way, an unfinished line in the buffer is not returned.
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                return fail("Connection error: the server closed the connection");
            return fail("Connection error: TLS read failed: " + openssl_error_text());
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return fail("Connection error: the server closed the connection");
        // An interrupted read also goes through wait(), so the deadline is checked before the next
        // try.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            QV_TRY_VOID(wait(POLLIN, deadline));
            continue;
        }
        return fail(std::string("Connection error: ") + std::strerror(errno));
    }
}

}  // namespace installer_commons::util::smtp
