#pragma once
// One watchdog process and its connection as this side holds it (util/child_watchdog.h), and the
// sends to it: its outbox, sent in order and without waiting (what a full send buffer or this
// process's lack of memory holds up is sent again later), and the wait of a call that lets go of
// a group or a file until every watchdog that may act has taken that. Everything here is called
// with the connection's mutex held (util/child_watchdog_connection.h).
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/child_watchdog_account.h"
#include "util/child_watchdog_image.h"
#include "util/child_watchdog_protocol.h"

namespace installer_commons::util::child_watchdog {

struct Connection;

// A healthy watchdog takes each message at once. One whose socket's send buffer stays full for
// this long (stopped, stuck), or that has not answered the end of its hand-over by then, counts
// as lost.
inline constexpr auto full_limit = std::chrono::seconds(2);
// How soon a message that met a full send buffer, or the installer's own lack of memory, is
// tried again.
inline constexpr auto full_retry = std::chrono::milliseconds(20);
inline constexpr auto short_of_memory_retry = std::chrono::milliseconds(100);
// How long a call that lets go of a group or a file waits for the current watchdog to take it
// while this process lacks memory for the send: the watchdog is ended then (and replaced), so
// that the child's reap goes on.
inline constexpr auto short_of_memory_limit = std::chrono::seconds(5);

// One watchdog process (util/child_watchdog_image.h) and its connection. What is set at its
// start never changes; the rest is under the connection's mutex.
struct Link : WatchdogProcess {
    WatchdogClock::time_point started_at;

    // Messages not sent yet, in order: its hand-over, then what the account gained since.
    std::deque<protocol::Message> outbox;

    // A stop of `group` still waiting in the outbox is turned into the group as asked already (the
    // caller sends the signal instead): true when there was one.
    bool withdraw_stop(pid_t group) {
        const auto queued = std::find_if(outbox.begin(), outbox.end(), [&](const protocol::Message& m) {
            return m.op == protocol::Op::stop_group && m.group == group;
        });
        if (queued == outbox.end()) return false;
        queued->op = protocol::Op::stopping_group;
        return true;
    }
    // Groups whose stop this watchdog has been sent and not yet confirmed (by the answer to the
    // echo that follows it): the signal is owed to them until then, and sent from here should the
    // watchdog end first.
    std::vector<pid_t> stops_owed;
    std::size_t sent = 0;
    // Since when the socket's send buffer has been full.
    std::optional<WatchdogClock::time_point> full_since;
    // The next try of the outbox's first message, after a full buffer or a lack of memory.
    std::optional<WatchdogClock::time_point> retry_at;
    // The error number of this process's lack of memory (ENOBUFS, ENOMEM) that failed the last
    // try, 0 when it went out.
    int short_of_memory = 0;
    // The hand-over's echo went out then; it has taken the whole account once it answers.
    std::optional<WatchdogClock::time_point> hand_over_echo_sent_at;
    bool holds_account = false;
    // A thread reads its socket (its answers, then its end).
    bool watched = false;
    bool lost = false;
    // Lost as stalled (a full send buffer, no answer in time): an answer may still come.
    bool stalled = false;
    // Its loss was counted as a setback of the back-off (taken back if it answers late).
    bool set_back = false;
};

std::string process_text(const Link& l);

// Sends what the watchdog's outbox holds, in order, as far as it goes now; never waits. A full
// send buffer and this process's own lack of memory keep the connection (the keeper tries again
// soon); a buffer full for too long and any other failure lose the watchdog. A lost one is sent
// to as well while it is connected: it may still act.
void flush(Connection& c, const std::shared_ptr<Link>& link);
// A message for one watchdog: queued behind what waits, and sent as far as it goes now.
void post(Connection& c, const std::shared_ptr<Link>& link, const protocol::Message& m);
// A message for every lost watchdog still connected (the account already says it).
void post_to_lost(Connection& c, const protocol::Message& m);
// Whether a watchdog has yet to take a message that lets go of a group or a file.
bool untold(const Link& l);
// Waits until every watchdog that may act has taken the un-listing `m`, so that the caller may
// then let the group's id or the file go; this process's lack of memory holds it up
// short_of_memory_limit at most, after which the current watchdog is ended.
void wait_until_taken(Connection& c, std::unique_lock<std::mutex>& lock, const protocol::Message& m);

}  // namespace installer_commons::util::child_watchdog
