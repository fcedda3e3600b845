/*
 * Checks SMTP settings in two stages: field rules that need no network, then a real session with
 * the mail server. The second stage runs only when the fields pass and no existing secret is
 * named. The session is a fixed sequence on one connection, where each step needs the reply of the
 * one before and the first failure ends it. Helpers report failure as a status, and the live test
 * turns that into one error whose code tells connection, TLS and login apart. The address rule
 * stands alone and falls back to IDNA only when the plain domain forms do not match.
 */
#include "config/validation/smtp.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "config/validation/domain.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/smtp.h"
#include "util/text.h"
#include "util/unicode.h"

namespace installer_commons::config::validation {

QV_LOG_TARGET("installer_commons::config::validation::smtp")

namespace {

using util::smtp::Conversation;
using util::smtp::Reply;
using util::smtp::negative_reply_text;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_local_part_char(char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

// Unlike is_valid_host_name this sets no limit on the total length, which the address rule checks
// itself. A single label is enough, so "user@localhost" passes.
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
    // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, inner.c_str(), buf) == 1 || ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
}

bool domain_part_passes(std::string_view domain) { return is_label_host(domain) || is_address_literal(domain); }

std::vector<std::string> auth_mechanisms(const Reply& ehlo) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        const std::string line = util::ascii_upper(ehlo.lines[i]);
        // Accepts "AUTH PLAIN LOGIN" and also the form "AUTH=LOGIN"; the length test guards the
        // access to the fifth character. The first example yields PLAIN and LOGIN, in upper case
        // so that the caller can compare exactly.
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

// Folds two kinds of failure into one status: no reply at all, which keeps its own error, and a
// reply with another code, which is described by its text.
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
    // PLAIN is preferred when both are offered, as it needs one exchange where LOGIN needs three.
    if (offered("PLAIN")) {
        QV_DEBUG("SMTP check: authenticating with PLAIN");
        // The part before the first NUL, the identity to act as, is left empty. User "u" with
        // password "p" gives the bytes 00 75 00 70, sent as "AHUAcA==". The NULs are built by
        // count because a "\0" literal would convert to an empty string.
        std::string token = std::string(1, '\0') + user + std::string(1, '\0') + password;
        std::string line = "AUTH PLAIN " + util::base64_encode(token) + "\r\n";
        // The joined token holds the password in clear, so it is wiped as soon as it is encoded.
        util::wipe(token);
        return expect(secret_command(c, std::move(line)), 235);
    }
    if (offered("LOGIN")) {
        QV_DEBUG("SMTP check: authenticating with LOGIN");
        // The server answers 334 to ask for the next item, first the user and then the password;
        // 235 at the end means the login was accepted. Any other code stops the exchange before
        // the next item is sent.
        QV_TRY_VOID(expect(c.command("AUTH LOGIN\r\n"), 334));
        QV_TRY_VOID(expect(secret_command(c, util::base64_encode(user) + "\r\n"), 334));
        return expect(secret_command(c, util::base64_encode(password) + "\r\n"), 235);
    }
    return util::fail("No compatible authentication mechanism was found");
}

FieldErrorMap all_error(std::string code, std::string message) {
    FieldErrorMap map;
    // The key stands for the settings as a whole, since a failed session cannot be pinned to one
    // field.
    map.add("__all__", FieldError{std::move(code), std::move(message), {}});
    return map;
}

}  // namespace

bool is_valid_email(std::string_view text) {
    // Splitting at the last "@" leaves any earlier one in the local part, where it is not an
    // allowed character: "a@b@c" fails that way.
    const std::size_t at = text.rfind('@');
    if (text.empty() || at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    // Counts code points, not bytes, so a domain in a non-Latin script is not cut short by its
    // longer encoding. An empty domain gets past this line and fails the label rule.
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
    // Stays empty without use_ssl, and the later test of it decides whether the session is
    // encrypted.
    util::smtp::TlsContext tls;
    if (values.use_ssl) {
        // Prepared before connecting, so an unusable CA file is reported without contacting the
        // server.
        auto ctx = util::smtp::make_tls_context(options.ca_file);
        if (!ctx) return all_error("smtp_tls_init", "Failed to configure SMTP TLS: " + ctx.error().message());
        tls = std::move(*ctx);
    }
    // Each failure under its own code: the server not reached or not speaking SMTP, the TLS
    // session not set up, the login refused. Only the last is about the credentials.
    const auto connection_failed = [](const util::Error& e) {
        QV_DEBUG("SMTP check: no usable connection: {}", e.message());
        return all_error("smtp_connection", "SMTP server refused the connection");
    };
    const auto tls_failed = [](const util::Error& e) {
        QV_DEBUG("SMTP check: TLS failed: {}", e.message());
        return all_error("smtp_tls_init", "Failed to configure SMTP TLS: " + e.message());
    };
    const auto credentials_failed = [](const util::Error& e) {
        QV_DEBUG("SMTP check failed: {}", e.message());
        return all_error("smtp_credentials", "SMTP credential check failed: " + e.message());
    };

    auto fd = util::smtp::connect_to(values.host, values.port, options.io_timeout);
    if (!fd) return connection_failed(fd.error());
    Conversation c(*fd, options.io_timeout);
    // The handshake comes before the greeting is read, because with implicit TLS the server sends
    // nothing in clear. Swapping the two would leave both sides waiting for each other.
    if (tls)
        if (auto s = c.start_tls(tls.get(), values.host, is_ipv4_address(values.host)); !s) return tls_failed(s.error());
    if (auto s = expect(c.read_reply(), 220); !s) return connection_failed(s.error());
    auto ehlo = c.command("EHLO [127.0.0.1]\r\n");
    if (auto s = expect(ehlo, 250); !s) return connection_failed(s.error());
    // One non-empty credential is enough to attempt a login; with both empty the step is skipped,
    // so a server that needs no login can pass. The reply can be dereferenced because the check
    // above has returned if there was none.
    if (!values.username.empty() || !values.password.empty())
        if (auto s = authenticate(c, *ehlo, values.username, values.password); !s) return credentials_failed(s.error());
    // A lost connection ends the test at once, but a refusal is judged only after QUIT, so the
    // session is still closed in order. Any code from 200 to 299 counts as success.
    auto noop = c.command("NOOP\r\n");
    if (!noop) return connection_failed(noop.error());
    if (auto s = expect(c.command("QUIT\r\n"), 221); !s) return connection_failed(s.error());
    if (noop->code < 200 || noop->code >= 300) {
        QV_DEBUG("SMTP check: the server answered NOOP with {}", negative_reply_text(*noop));
        return all_error("smtp_connection", "SMTP server refused the connection");
    }
    return {};
}

FieldErrorMap check_smtp_client_values(const SmtpClientValues& values, const SmtpTestOptions& options) {
    FieldErrorMap map;
    // The three field rules all run, so the operator sees every faulty field at once. The host may
    // be a single label such as "mail", which the deployment-domain check would refuse.
    if (!is_valid_host_name(values.host))
        map.add("host", FieldError{"Invalid hostname", "Must be a valid hostname", {{"value", values.host}}});
    if (values.port == 0)
        map.add("port", FieldError{"range", "Port must be between 1 and 65535", {{"min", 1}, {"max", 65535}, {"value", values.port}}});
    if (!is_valid_email(values.from))
        map.add("from", FieldError{"email", "Must be a valid email address", {{"value", values.from}}});
    // With a named secret the live login is skipped, and the empty map returned then means only
    // that the fields are well formed.
    if (!map.is_empty() || !values.existing_secret.empty()) return map;
    return run_smtp_live_test(values, options);
}

}  // namespace installer_commons::config::validation
