#include "util/child_watchdog_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/child_watchdog_connection.h"
#include "util/child_watchdog_hooks.h"
#include "util/child_watchdog_keeper.h"
#include "util/log.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET(log_target)

using protocol::Message;
using protocol::Op;
using Clock = WatchdogClock;

namespace {

// One message to the watchdog without waiting: 0 when it is sent, else the error number.
int send_now(const Link& l, const Message& m, bool current) {
    if (auto* h = hooks::point.hooks.load(std::memory_order_acquire); h != nullptr && current)
        if (const int fault = h->send_fault(); fault != 0) return fault;
    const ssize_t n = ::send(l.fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof m)) return 0;
    return n < 0 ? errno : EIO;
}

// Whether the link has yet to take `m` (an un-listing of a group or a file).
bool waits_in(const Link& l, const Message& m) {
    return std::any_of(l.outbox.begin(), l.outbox.end(), [&](const Message& q) {
        return q.op == m.op && q.group == m.group && std::string_view(q.path) == std::string_view(m.path);
    });
}

}  // namespace

std::string process_text(const Link& l) { return "the child watchdog (process " + std::to_string(l.pid) + ")"; }

// Sends what the watchdog's outbox holds, in order, as far as it goes now; never waits. A full
// send buffer and the installer's own lack of memory keep the connection (the keeper tries
// again soon); a buffer full for too long and any other failure lose the watchdog. A lost one
// is sent to as well while it is connected: it may still act.
void flush(Connection& c, const std::shared_ptr<Link>& link) {
    Link& l = *link;
    while (!l.fd_gone && !l.outbox.empty()) {
        const auto now = Clock::now();
        if (l.retry_at && now < *l.retry_at) return;
        const int error = send_now(l, l.outbox.front(), c.current == link);
        switch (error) {
            case 0:
                if (echo_of(l.outbox.front()) == Echo::hand_over) l.hand_over_echo_sent_at = now;
                l.outbox.pop_front();
                c.message_taken.notify_all();
                ++l.sent;
                l.full_since.reset();
                l.retry_at.reset();
                l.short_of_memory = 0;
                if (l.sent == 1)
                    if (auto* h = hooks::point.hooks.load(std::memory_order_acquire)) h->hand_over_begun({l.pid, l.pidfd, l.child, l.fd});
                continue;
            case EINTR:
                continue;
            case EAGAIN:
                if (!l.full_since) l.full_since = now;
                if (now - *l.full_since >= full_limit) {
                    lose(c, link,
                         process_text(l) + " has left its send buffer full for " +
                             std::to_string(full_limit.count()) + " s; it is ended and a new one started",
                         Loss::stalled);
                    return;
                }
                l.retry_at = now + full_retry;
                wake_keeper(c);
                return;
            case ENOBUFS:
            case ENOMEM:
                // This process is short of memory, not the watchdog: sent again later.
                l.retry_at = now + short_of_memory_retry;
                l.short_of_memory = error;
                wake_keeper(c);
                return;
            case EPIPE:
            case ECONNRESET:
                // Its answers may wait unread: its watch reads them before it sends what is owed.
                lose(c, link, process_text(l) + " has ended; starting a new one");
                if (!l.watched) send_owed_stops(c, l);
                return;
            default:
                if (error == EBADF) l.fd_gone = true;
                lose(c, link,
                     "a message to " + process_text(l) + " failed (" + errno_text(error) +
                         "); it is ended and a new one started");
                return;
        }
    }
}

void post(Connection& c, const std::shared_ptr<Link>& link, const Message& m) {
    link->outbox.push_back(m);
    flush(c, link);
}

// A message for every lost watchdog still connected (the account already says it): each may be
// the one that acts when the installer ends, so each is told every change, in its own queue.
void post_to_lost(Connection& c, const Message& m) {
    for (const auto& link : c.lost) post(c, link, m);
}

// Whether a watchdog has yet to take a message that lets go of a group or a file: until it has,
// it could act on something the installer no longer lists (a group whose id another process may
// have by then).
bool untold(const Link& l) {
    return std::any_of(l.outbox.begin(), l.outbox.end(),
                       [](const Message& m) { return m.op == Op::unwatch_group || m.op == Op::keep_at_exit; });
}

// Waits until every watchdog that may act has taken the un-listing `m`, so that the caller may
// then let the group's id or the file go: the current one takes it as soon as its buffer has room
// or this process has memory again (sent from here too, should the keeper not run), or it is lost
// when its buffer stays full or this process's lack of memory has held the wait up for
// short_of_memory_limit; a lost one that holds it is ended first.
void wait_until_taken(Connection& c, std::unique_lock<std::mutex>& lock, const Message& m) {
    const auto waits_from = Clock::now();
    while (true) {
        end_untold(c, lock);
        const auto link = c.current;
        const bool at_current = link && waits_in(*link, m);
        const bool at_ending =
            std::any_of(c.ending.begin(), c.ending.end(), [&](const std::shared_ptr<Link>& l) { return waits_in(*l, m); });
        if (!at_current && !at_ending) return;
        if (at_current && link->short_of_memory != 0 && Clock::now() - waits_from >= short_of_memory_limit) {
            // Lost, it holds the un-listing untold: ended at the loop's top.
            lose(c, link,
                 "nothing could be sent to " + process_text(*link) + " for " +
                     std::to_string(short_of_memory_limit.count()) + " s for want of memory (" +
                     errno_text(link->short_of_memory) + "); it is ended and a new one started",
                 Loss::stalled);
            continue;
        }
        auto until = Clock::now() + full_retry;
        if (at_current && link->short_of_memory != 0) until = std::min(until, waits_from + short_of_memory_limit);
        if (at_current && link->retry_at) {
            if (Clock::now() >= *link->retry_at) {
                link->retry_at.reset();
                flush(c, link);
                continue;
            }
            until = std::min(until, *link->retry_at);
        }
        c.message_taken.wait_until(lock, until);
    }
}

}  // namespace installer_commons::util::child_watchdog
