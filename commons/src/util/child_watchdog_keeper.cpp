#include "util/child_watchdog_keeper.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "util/child_watchdog_connection.h"
#include "util/child_watchdog_link.h"
#include "util/log.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET(log_target)

using Clock = WatchdogClock;

namespace {

// When the keeper looks next, unless it is woken before.
struct Wake {
    std::optional<Clock::time_point> at;
    void by(Clock::time_point t) {
        if (!at || t < *at) at = t;
    }
};

// The keeper's jobs, each with the mutex held; a job that changed something (true) has the
// keeper look at everything again.

// What could not be sent (a full buffer, a lack of memory) is sent again, to lost watchdogs too.
bool retry_sends(Connection& c, Clock::time_point now, Wake& wake) {
    bool retried = false;
    std::vector<std::shared_ptr<Link>> links = c.lost;
    if (c.current) links.push_back(c.current);
    for (const auto& link : links) {
        if (!link->retry_at) continue;
        if (now < *link->retry_at) {
            wake.by(*link->retry_at);
            continue;
        }
        link->retry_at.reset();
        flush(c, link);
        retried = true;
    }
    return retried;
}

// A new watchdog that has not answered its hand-over in time is lost: it has stalled.
bool check_answer(Connection& c, Clock::time_point now, Wake& wake) {
    const auto link = c.current;
    if (!link || link->holds_account || !link->hand_over_echo_sent_at) return false;
    if (now - *link->hand_over_echo_sent_at < full_limit) {
        wake.by(*link->hand_over_echo_sent_at + full_limit);
        return false;
    }
    lose(c, link,
         process_text(*link) + " has not answered its hand-over in " + std::to_string(full_limit.count()) +
             " s; it is ended and a new one started",
         Loss::stalled);
    return true;
}


// Lost watchdogs are ended once a newer one holds the whole account, or at once when one cannot
// be told that something is let go of; they are closed at once when they have ended by
// themselves. The mutex is let go of while they are ended.
bool end_lost(Connection& c, std::unique_lock<std::mutex>& lock) {
    const bool held = c.current && c.current->holds_account;
    const auto to_end = take_lost(c, [&](const Link& l) { return held || untold(l) || known_ended(l); });
    if (to_end.empty()) return false;
    end_links(c, lock, to_end);
    return true;
}

// A watchdog that holds the account and has stayed up ends the back-off.
void note_stayed(Connection& c, Clock::time_point now, Wake& wake) {
    BackOff& b = c.starts.back_off;
    if (!c.current || !c.current->holds_account || b.setbacks == 0) return;
    const auto stays_at = c.current->started_at + stay_time;
    if (now < stays_at) {
        wake.by(stays_at);
        return;
    }
    b.setbacks = 0;
    b.next_start.reset();
    if (!b.said_unwatched) return;
    b.said_unwatched = false;
    QV_INFO("{} has stayed up; child programs are watched again", process_text(*c.current));
}

// A watchdog is started when none runs and the keeper is to start it, at the back-off's time.
bool start_when_due(Connection& c, std::unique_lock<std::mutex>& lock, Clock::time_point now, Wake& wake) {
    if (c.current || !c.starts.keepers || c.starts.unstartable || c.starts.under_way) return false;
    const auto& next = c.starts.back_off.next_start;
    if (next && now < *next) {
        wake.by(*next);
        return false;
    }
    (void)start_and_hand_over(c, lock);
    return true;
}

// The keeper's loop.
void run_keeper() {
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    while (true) {
        const auto now = Clock::now();
        Wake wake;
        if (retry_sends(c, now, wake) || check_answer(c, now, wake) || end_lost(c, lock)) continue;
        note_stayed(c, now, wake);
        if (start_when_due(c, lock, now, wake)) continue;
        if (wake.at) c.keeper_wake.wait_until(lock, *wake.at);
        else c.keeper_wake.wait(lock);
    }
}

}  // namespace

void wake_keeper(Connection& c) {
    if (!c.keeper_running) {
        try {
            std::thread(run_keeper).detach();
            c.keeper_running = true;
        } catch (const std::system_error& e) {
            QV_WARN("cannot run the thread that replaces a lost child watchdog: {}; it is tried again at the next "
                    "child", e.what());
            return;
        }
    }
    c.keeper_wake.notify_one();
}

}  // namespace installer_commons::util::child_watchdog
