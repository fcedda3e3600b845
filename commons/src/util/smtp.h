#pragma once
// The client side of one SMTP conversation: the connect (each address bounded), implicit TLS
// with the peer checked against trusted roots, commands and multi-line replies, every read
// and write bounded by the conversation's limit. Failures read "Connection error: ...",
// "TLS error: ..." or "Invalid response: ...". What to say and how to judge the replies is
// the caller's.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace installer_commons::util::smtp {

using Clock = std::chrono::steady_clock;

struct TlsContextDeleter {
    void operator()(SSL_CTX* c) const;
};
struct TlsSessionDeleter {
    void operator()(SSL* s) const;
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextDeleter>;

// The TLS client: TLS 1.2 at least, peers verified against `ca_file` (PEM), or the system's
// bundle of public roots when absent.
Result<TlsContext> make_tls_context(const std::optional<std::string>& ca_file);

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after the code and its separator

    // The lines joined by blanks.
    std::string text() const;
};

// "permanent error (550): ...", "transient error (421): ..." or "unexpected reply (250): ...".
std::string negative_reply_text(const Reply& r);

// Resolves the host and connects to the first address that answers, each attempt bounded by
// `limit`; answers the connected socket.
Result<int> connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// One SMTP conversation on a connected socket, which it owns and closes.
class Conversation {
public:
    Conversation(int fd, std::chrono::milliseconds limit);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Implicit TLS: the handshake, with the name (or, for an address, the IP) checked.
    Status start_tls(SSL_CTX* ctx, const std::string& host, bool host_is_ip_address);
    Status send(std::string_view line);
    // Reads one reply, single- or multi-line, within the limit.
    Result<Reply> read_reply();
    Result<Reply> command(std::string_view line);

private:
    Status wait(short events, Clock::time_point deadline);
    Result<std::string> read_line(Clock::time_point deadline);

    int fd_;
    std::chrono::milliseconds limit_;
    std::unique_ptr<SSL, TlsSessionDeleter> ssl_;
    std::string buffer_;
};

}  // namespace installer_commons::util::smtp
