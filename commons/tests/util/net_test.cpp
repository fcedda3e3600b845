#include "util/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

using namespace installer_commons::util;
using namespace std::chrono_literals;

// A loopback listener on a free port, or (closed) the number of a port that nobody holds.
struct Listener {
    explicit Listener(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        if (listening) EXPECT_EQ(::listen(fd, 4), 0);
        else ::close(std::exchange(fd, -1));
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// What the system's own lookup says about a host name: "" when it resolves, else its text. For
// a name that cannot resolve it depends on the machine: "Name or service not known" where a
// name server answers, "Temporary failure in name resolution" where none can be reached.
std::string system_lookup_error(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), "80", &hints, &found);
    if (gai == 0) {
        ::freeaddrinfo(found);
        return "";
    }
    return gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
}

TEST(Net, LookupsAndConnects) {
    Listener open(true), closed(false);
    // The .invalid domain never resolves; the error is the resolver's text, whichever it is.
    const std::string unresolvable = system_lookup_error("nonexistent.invalid");
    ASSERT_NE(unresolvable, "") << "nonexistent.invalid resolved on this machine";
    const struct {
        std::string host;
        std::uint16_t port;
        std::string lookup_error;  // empty: the lookup succeeds
        std::string connect_error; // empty: the connect succeeds
    } cases[] = {
        {"127.0.0.1", open.port, "", ""},
        {"127.0.0.1", closed.port, "", "Connection refused"},
        {"nonexistent.invalid", open.port, unresolvable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        auto plain = net::resolve_tcp(c.host, c.port);
        auto bounded = net::resolve_tcp_until(c.host, c.port, net::Clock::now() + 60s);
        EXPECT_FALSE(bounded.timed_out || bounded.cancelled);
        if (!c.lookup_error.empty()) {
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error(), c.lookup_error);
            EXPECT_EQ(bounded.error, c.lookup_error);
            continue;
        }
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(bounded.error, "");
        EXPECT_EQ(plain->texts(), std::set<std::string>{"127.0.0.1"});
        EXPECT_EQ(bounded.addresses.texts(), std::set<std::string>{"127.0.0.1"});
        auto attempt = net::connect_address(*plain->first(), net::Clock::now() + 60s);
        if (c.connect_error.empty()) {
            EXPECT_EQ(attempt.failure, net::ConnectAttempt::Failure::none) << attempt.error;
            EXPECT_GE(attempt.fd, 0);
            ::close(attempt.fd);
        } else {
            EXPECT_EQ(attempt.failure, net::ConnectAttempt::Failure::error);
            EXPECT_EQ(attempt.error, c.connect_error);
            EXPECT_EQ(attempt.fd, -1);
        }
    }
}

}  // namespace

TEST(AddressNormalForm, OneTextPerMachineAddress) {
    const struct {
        std::string text, normal;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},         {"[FD00:0:0::1]", "fd00::1"},   {"fd00:0000::0001", "fd00::1"},
        {"[fd00::1%2]", "fd00::1%2"},     {"Node-1.Example", "node-1.example"}, {" 10.0.0.1 ", "10.0.0.1"},
        {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(installer_commons::util::net::address_normal_form(c.text), c.normal) << c.text;
}

