/*
 * Resolves host names, opens TCP sockets under a deadline and rewrites address texts. resolve_tcp
 * blocks in getaddrinfo, while resolve_tcp_until moves that call to a detached thread and waits
 * for it in short slices; connect_address polls a non-blocking socket in the same rhythm. Both
 * bounded waits ask the cancel callback before they look at the deadline. Addresses that are found
 * pass to an AddressList, which frees them. The text functions at the end make no name lookup.
 */
#include "util/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/text.h"

namespace installer_commons::util::net {
namespace {

using std::chrono::milliseconds;

// How often a wait looks at `cancelled`.
constexpr milliseconds slice{50};

// The socket type keeps the resolver from listing an address once per type, and the numeric
// service flag fits the port, which is passed as digits.
addrinfo stream_hints() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    return hints;
}

// EAI_SYSTEM means that the reason is in errno, so err has to be the value read right after
// getaddrinfo.
std::string lookup_error(int gai, int err) { return gai == EAI_SYSTEM ? std::strerror(err) : ::gai_strerror(gai); }

}  // namespace

std::set<std::string> AddressList::texts() const {
    std::set<std::string> out;
    for (const addrinfo* a = first(); a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (a->ai_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        else if (a->ai_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        else
            continue;
        out.insert(text);
    }
    return out;
}

std::expected<AddressList, std::string> resolve_tcp(const std::string& host, std::uint16_t port) {
    const addrinfo hints = stream_hints();
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) return std::unexpected(lookup_error(gai, errno));
    return AddressList(found);
}

BoundedLookup resolve_tcp_until(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                const Cancelled& cancelled) {
    // Shared by the waiting caller and the lookup thread, and kept alive by whichever ends last.
    // The mutex guards all the fields; done and abandoned settle who has to free the list.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
        addrinfo* list = nullptr;
        int gai = 0;
        int err = 0;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, host, service = std::to_string(port)] {
            const addrinfo hints = stream_hints();
            addrinfo* list = nullptr;
            const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            // errno belongs to the thread, so the caller could not read this one later.
            const int err = errno;
            std::lock_guard lock(shared->mutex);
            // The caller has stopped waiting, so nobody else will free the answer. After a failed
            // lookup there is no list to free.
            if (shared->abandoned) {
                if (gai == 0) ::freeaddrinfo(list);
                return;
            }
            shared->list = gai == 0 ? list : nullptr;
            shared->gai = gai;
            shared->err = err;
            shared->done = true;
            shared->done_cv.notify_one();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread could be started; the caller sees this as a failed lookup.
        BoundedLookup out;
        out.error = e.what();
        return out;
    }
    std::unique_lock lock(shared->mutex);
    for (;;) {
        // With a deadline 120 ms away and no answer, the wait wakes after about 50, 100 and 120
        // ms.
        const auto until = std::min(deadline, Clock::now() + slice);
        // The condition is checked once more when the time runs out, so an answer that is ready by
        // then still counts.
        if (shared->done_cv.wait_until(lock, until, [&] { return shared->done; })) break;
        BoundedLookup out;
        if (cancelled && cancelled()) out.cancelled = true;
        else if (Clock::now() >= deadline) out.timed_out = true;
        else continue;
        // Set while the lock is held, so the thread either stored its answer before and was seen
        // as done, or finds this flag and frees the list.
        shared->abandoned = true;
        return out;
    }
    BoundedLookup out;
    if (shared->gai != 0) out.error = lookup_error(shared->gai, shared->err);
    else out.addresses = AddressList(shared->list);
    return out;
}

ConnectAttempt connect_address(const addrinfo& address, Clock::time_point deadline, const Cancelled& cancelled) {
    ConnectAttempt out;
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        out.failure = ConnectAttempt::Failure::error;
        out.error = std::strerror(errno);
        return out;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        out.fd = fd;
        return out;
    }
    // EINPROGRESS is the normal reply of a non-blocking connect that is still under way; any other
    // error is final.
    if (errno != EINPROGRESS) {
        out.failure = ConnectAttempt::Failure::error;
        out.error = std::strerror(errno);
        ::close(fd);
        return out;
    }
    for (;;) {
        if (cancelled && cancelled()) {
            out.failure = ConnectAttempt::Failure::cancelled;
            ::close(fd);
            return out;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            out.failure = ConnectAttempt::Failure::timeout;
            ::close(fd);
            return out;
        }
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms; rounded down to 0, poll would
        // return at once and the loop would spin until the deadline.
        const auto wait = std::min(slice, std::chrono::ceil<milliseconds>(deadline - now));
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(1, wait.count())));
        if (r > 0) break;
        // A signal only interrupts the wait: the loop goes round again and works out the remaining
        // time afresh.
        if (r < 0 && errno != EINTR) {
            out.failure = ConnectAttempt::Failure::error;
            out.error = std::strerror(errno);
            ::close(fd);
            return out;
        }
    }
    // poll also reports the socket when the connect has failed, so the outcome has to be read from
    // SO_ERROR.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error == 0) {
        out.fd = fd;
        return out;
    }
    out.failure = ConnectAttempt::Failure::error;
    out.error = std::strerror(so_error);
    ::close(fd);
    return out;
}

std::string address_normal_form(std::string_view address) {
    std::string text(trim(address));
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::string zone;
    // inet_pton takes no zone, so it is cut off here and put back after the conversion:
    // "[FE80:0::1%eth0]" becomes "fe80::1%eth0". Without a colon the text is no IPv6 address and a
    // percent sign stays where it is.
    if (auto percent = text.find('%'); percent != std::string::npos && text.find(':') != std::string::npos) {
        zone = text.substr(percent);
        text.resize(percent);
    }
    char out[INET6_ADDRSTRLEN] = {};
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr)
        return std::string(out) + zone;
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr)
        return out;
    // Reached when the text is no IP address: "Node-1.Example" becomes "node-1.example".
    return ascii_lower(text + zone);
}

std::string bare_address(std::string_view address) {
    if (address.size() < 2 || address.front() != '[' || address.back() != ']') return std::string(address);
    const std::string_view inner = address.substr(1, address.size() - 2);
    // Without a percent sign find answers npos, ip is the whole inner text and the zone check is
    // skipped. "[fe80::1%eth0]" and "[fe80::1%]" come back with their brackets, since the zone
    // must be one or more digits.
    const std::string_view ip = inner.substr(0, inner.find('%'));
    if (ip.size() < inner.size()) {
        const std::string_view zone = inner.substr(ip.size() + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::string(address);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(ip).c_str(), &v6) != 1) return std::string(address);
    return std::string(inner);
}

std::string numeric_host_text(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Makes getaddrinfo refuse anything but a numeric address, so a host name fails here without a
    // lookup and is returned unchanged.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
    // Frees the list on both ways out; found stays valid until then.
    const AddressList owned(found);
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return host;
    return text;
}

}  // namespace installer_commons::util::net
