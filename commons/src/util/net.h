#pragma once
// Host-name lookups and TCP connects under time limits, for the clients that open their own
// sockets (SSH, SMTP, the HTTP-01 check). Sockets are non-blocking and close-on-exec.
#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace installer_commons::util::net {

using Clock = std::chrono::steady_clock;

// The answer of one lookup, in the resolver's order.
class AddressList {
public:
    explicit AddressList(addrinfo* list = nullptr) : list_(list, &::freeaddrinfo) {}
    const addrinfo* first() const { return list_.get(); }
    // The numeric texts of the IPv4 and IPv6 addresses ("127.0.0.1", "::1").
    std::set<std::string> texts() const;

private:
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list_;
};

// Asked now and then while a call waits: true ends the wait (the caller's stop or limit).
using Cancelled = std::function<bool()>;

// Looks up the stream addresses of host:port. Fails with the resolver's text (the system's
// message for EAI_SYSTEM).
std::expected<AddressList, std::string> resolve_tcp(const std::string& host, std::uint16_t port);

// The same, bounded: the lookup runs on a thread of its own, which is left to finish alone
// (and free its answer) when the deadline passes or `cancelled` answers true first.
struct BoundedLookup {
    AddressList addresses;
    std::string error;  // the resolver's text; empty on success and when the wait ended
    bool timed_out = false;
    bool cancelled = false;
};
BoundedLookup resolve_tcp_until(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                const Cancelled& cancelled = {});

// One connect attempt to one address, waiting until the deadline (and while `cancelled`
// answers false). On success `fd` is the connected socket, which the caller closes.
struct ConnectAttempt {
    enum class Failure { none, error, timeout, cancelled };
    int fd = -1;
    Failure failure = Failure::none;
    std::string error;  // the system's message for Failure::error
};
ConnectAttempt connect_address(const addrinfo& address, Clock::time_point deadline, const Cancelled& cancelled = {});

// The form in which two machine addresses are compared: white space trimmed, an IP address in
// its numeric text (IPv6 compressed and in lower case, square brackets dropped, a zone after
// "%" kept), a host name in ASCII lower case.
std::string address_normal_form(std::string_view address);

// A machine address as a connection is opened to it, and as ssh and Ansible take it: an IPv6
// address in square brackets (the form the wizard takes, a numeric zone after "%" allowed)
// without them, spelled as given ("[fd00::10]" -> "fd00::10", "[fe80::1%2]" -> "fe80::1%2");
// any other text unchanged.
std::string bare_address(std::string_view address);

// The name OpenSSH gives a host in known_hosts files (ssh rewrites a numeric address so before
// it looks the host up): a numeric address as getnameinfo writes it (an IPv6 address
// compressed and in lower case, a zone index as its interface's name); any other text
// unchanged.
std::string numeric_host_text(const std::string& host);

}  // namespace installer_commons::util::net
