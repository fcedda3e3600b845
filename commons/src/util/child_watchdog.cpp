#include "util/child_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/child_watchdog_account.h"
#include "util/child_watchdog_hooks.h"
#include "util/child_watchdog_image.h"
#include "util/child_watchdog_protocol.h"
#include "util/log.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET(log_target)

namespace {

using protocol::Message;
using protocol::Op;
using Clock = WatchdogClock;

// A healthy watchdog takes each message at once. One whose socket's send buffer stays full for
// this long (stopped, stuck), or that has not answered the end of its hand-over by then, counts
// as lost.
constexpr auto full_limit = std::chrono::seconds(2);
// How soon a message that met a full send buffer, or the installer's own lack of memory, is
// tried again.
constexpr auto full_retry = std::chrono::milliseconds(20);
constexpr auto short_of_memory_retry = std::chrono::milliseconds(100);
// How long a call that lets go of a group or a file waits for the current watchdog to take it
// while this process lacks memory for the send: the watchdog is ended then (and replaced), so
// that the child's reap goes on.
constexpr auto short_of_memory_limit = std::chrono::seconds(5);
// A watchdog that ends sooner after its start has not stayed. The first such end (or failed
// start) is mended at once; from the second in a row on, the next start waits, longer each time.
constexpr auto stay_time = std::chrono::seconds(5);
constexpr auto first_back_off = std::chrono::seconds(1);
constexpr auto longest_back_off = std::chrono::seconds(60);

// One watchdog process (util/child_watchdog_image.h) and its connection. What is set at its
// start never changes; the rest is under the connection's mutex.
struct Link : WatchdogProcess {
    Clock::time_point started_at;

    // Messages not sent yet, in order: its hand-over, then what the account gained since.
    std::deque<Message> outbox;

    // A stop of `group` still waiting in the outbox is turned into the group as asked already (the
    // caller sends the signal instead): true when there was one.
    bool withdraw_stop(pid_t group) {
        const auto queued = std::find_if(outbox.begin(), outbox.end(),
                                         [&](const Message& m) { return m.op == Op::stop_group && m.group == group; });
        if (queued == outbox.end()) return false;
        queued->op = Op::stopping_group;
        return true;
    }
    // Groups whose stop this watchdog has been sent and not yet confirmed (by the answer to the
    // echo that follows it): the signal is owed to them until then, and sent from here should the
    // watchdog end first.
    std::vector<pid_t> stops_owed;
    std::size_t sent = 0;
    // Since when the socket's send buffer has been full.
    std::optional<Clock::time_point> full_since;
    // The next try of the outbox's first message, after a full buffer or a lack of memory.
    std::optional<Clock::time_point> retry_at;
    // The error number of this process's lack of memory (ENOBUFS, ENOMEM) that failed the last
    // try, 0 when it went out.
    int short_of_memory = 0;
    // The hand-over's echo went out then; it has taken the whole account once it answers.
    std::optional<Clock::time_point> echo_sent_at;
    bool holds_account = false;
    // A thread reads its socket (its answers, then its end).
    bool watched = false;
    bool lost = false;
    // Lost as stalled (a full send buffer, no answer in time): an answer may still come.
    bool stalled = false;
    // Its loss was counted as a setback of the back-off (taken back if it answers late).
    bool set_back = false;
};

std::string process_text(const Link& l) { return "the child watchdog (process " + std::to_string(l.pid) + ")"; }

// Failed starts and watchdogs that did not stay, in a row; no start before next_start.
struct BackOff {
    int setbacks = 0;
    std::optional<Clock::time_point> next_start;
    bool said_unwatched = false;
    // A failed start has been warned; the next ones are not, until a start succeeds.
    bool said_failed_start = false;
};

struct Starts {
    // No place runs the program: it is not tried again.
    bool unstartable = false;
    // A start runs (outside the mutex); the program image is that start's.
    bool under_way = false;
    // Starts are the keeper's (a watchdog was lost, or a start failed with something listed):
    // nobody waits for them, and they follow the back-off by the keeper's own clock.
    bool keepers = false;
    // The kernel gives no pidfd (or a test says so): watchdogs stay this process's children.
    std::optional<bool> without_pidfd;
    BackOff back_off;
    ProgramImage image;
};

// The connection's state, all under the mutex. `current` is the newest watchdog, holding the
// account or being handed it; a lost one stays open in `lost` (it may still run, and must
// never take the installer for gone) until a newer one holds the whole account, and is then
// ended. The keeper is a thread of this library that replaces lost watchdogs, sends again what
// could not be sent, ends lost ones and keeps the back-off's clock; a child start never waits
// for any of that.
struct Connection {
    std::mutex mutex;
    Account account;
    std::shared_ptr<Link> current;
    std::vector<std::shared_ptr<Link>> lost;
    // Lost watchdogs taken out of `lost` that are being ended (the mutex let go of meanwhile):
    // they may act until they have been.
    std::vector<std::shared_ptr<Link>> ending;
    // Said whenever a message has been taken by a watchdog, or a watchdog lost or ended.
    std::condition_variable taken;
    // Connections of watchdogs that could not be killed: never closed, so that none of them
    // takes the installer for gone and stops its run.
    std::vector<int> kept_open;
    Starts starts;
    std::condition_variable start_done;
    bool keeper_running = false;
    std::condition_variable keeper_wake;
    // Watches of sockets running (for the seams).
    std::size_t watches = 0;
};


// Never destroyed: the keeper and the watches wake while the process leaves.
Connection& connection() {
    static Connection* c = new Connection;
    return *c;
}

// The first failed start of a row is warned; the next ones are no news (the back-off's warning
// says that starts keep failing).
void warn_not_started(Connection& c, std::string_view cause) {
    BackOff& b = c.starts.back_off;
    if (b.said_unwatched || b.said_failed_start) {
        QV_DEBUG("cannot start the child watchdog: {}", cause);
        return;
    }
    b.said_failed_start = true;
    QV_WARN("cannot start the child watchdog: {}; child programs may outlive the installer", cause);
}

void run_keeper();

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

// A failed start, or a watchdog that ended soon after its start. The first in a row is mended
// at once; from the second on, the next start waits (1 s, then twice as long each time, up to a
// minute), and the log says once that child programs are not watched meanwhile.
void set_back(Connection& c, std::string_view what) {
    BackOff& b = c.starts.back_off;
    ++b.setbacks;
    if (b.setbacks < 2) return;
    const auto wait = std::min<std::chrono::seconds>(first_back_off * (1 << std::min(b.setbacks - 2, 6)), longest_back_off);
    b.next_start = Clock::now() + wait;
    if (b.said_unwatched) return;
    b.said_unwatched = true;
    QV_WARN("{}; child programs are not watched until one stays (the next start in {} s, then after longer waits)",
            what, wait.count());
}

// A watchdog that has ended (or been ended) can send no stop it was sent and did not confirm:
// each group still listed gets its stop signal from here, once (its grace runs from the ask, as
// the account says). Called once its socket has been read to its end, so that no answer it sent
// before its end is left unread: by the watch of its socket (the one place, where there is one),
// or, for a watchdog no thread watches, where its end is found.
void send_owed_stops(Connection& c, Link& l) {
    for (const pid_t group : l.stops_owed) {
        const auto g = std::find_if(c.account.groups.begin(), c.account.groups.end(),
                                    [&](const WatchedGroup& w) { return w.id == group; });
        if (g == c.account.groups.end()) continue;
        QV_DEBUG("{} ended before it confirmed the stop of process group {}; it is sent here", process_text(l), group);
        ::kill(-group, g->stop_signal);
    }
    l.stops_owed.clear();
}

// How a watchdog was lost: it ended (or its socket failed), or it stalled (a send buffer that
// stays full, no answer to its hand-over), and may still answer.
enum class Loss { ended, stalled };

// The one rule for a watchdog that is lost, whatever found it (its socket's hang-up, a failed
// send, a full send buffer, a missing answer): it stops being the current one, stays open until
// a newer one holds the whole account, and the keeper starts that one, at once or at the
// back-off's time.
void lose(Connection& c, const std::shared_ptr<Link>& link, std::string_view what, Loss loss = Loss::ended) {
    if (link->lost) {
        // Lost before, and now seen to have ended: closed without waiting for a new one.
        wake_keeper(c);
        return;
    }
    link->lost = true;
    link->stalled = loss == Loss::stalled;
    if (c.current == link) c.current.reset();
    c.lost.push_back(link);
    BackOff& b = c.starts.back_off;
    const bool stayed = link->holds_account && Clock::now() - link->started_at >= stay_time;
    if (stayed) {
        b.setbacks = 0;
        b.next_start.reset();
    }
    if (b.setbacks == 0 && !b.said_unwatched) QV_WARN("{}", what);
    else QV_DEBUG("{}", what);
    if (!stayed) {
        link->set_back = true;
        set_back(c, loss == Loss::stalled ? "new child watchdogs keep stalling in their hand-over"
                                          : "the child watchdog keeps ending soon after its start");
    }
    c.starts.keepers = true;
    c.taken.notify_all();
    wake_keeper(c);
}

// One message to the watchdog without waiting: 0 when it is sent, else the error number.
int send_now(const Link& l, const Message& m, bool current) {
    if (auto* h = hooks::point.hooks.load(std::memory_order_acquire); h != nullptr && current)
        if (const int fault = h->send_fault(); fault != 0) return fault;
    const ssize_t n = ::send(l.fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof m)) return 0;
    return n < 0 ? errno : EIO;
}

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
                if (l.outbox.front().op == Op::echo && l.outbox.front().group == 0) l.echo_sent_at = now;
                l.outbox.pop_front();
                c.taken.notify_all();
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

bool end_link(Link& l);

// Ends the links taken out of the connection, with the mutex let go of meanwhile; until each has
// been ended it is listed as ending, as one that may still act.
void end_links(Connection& c, std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Link>>& links) {
    c.ending.insert(c.ending.end(), links.begin(), links.end());
    std::vector<std::shared_ptr<Link>> ended;
    lock.unlock();
    for (const auto& l : links)
        if (end_link(*l)) ended.push_back(l);
    lock.lock();
    for (const auto& l : ended)
        if (!l->watched) send_owed_stops(c, *l);
    for (const auto& l : links) std::erase(c.ending, l);
    c.taken.notify_all();
}

// Lost watchdogs that cannot take such a message now (a full send buffer, a failed send) are
// ended at once, before the caller goes on to reap the child: none of them ever acts on it.
// The lost watchdogs that `ends` selects, taken out of the connection; one that cannot be told
// that something is let go of is said so (its loss has been logged; this is what follows from it).
template <typename Ends>
std::vector<std::shared_ptr<Link>> take_lost(Connection& c, Ends ends) {
    std::vector<std::shared_ptr<Link>> taken;
    std::erase_if(c.lost, [&](const std::shared_ptr<Link>& l) {
        if (!ends(*l)) return false;
        if (untold(*l))
            QV_DEBUG("{}, lost, cannot be told that a child or a file is let go of; it is ended now", process_text(*l));
        taken.push_back(l);
        return true;
    });
    return taken;
}

void end_untold(Connection& c, std::unique_lock<std::mutex>& lock) {
    const auto ending = take_lost(c, [](const Link& l) { return untold(l); });
    if (!ending.empty()) end_links(c, lock, ending);
}

void watch(std::shared_ptr<Link> link, int fd);

// Starts a watchdog and hands it the whole account, with the mutex held by `lock` (it is let go
// during the start itself). True when it is the current one afterwards.
bool start_and_hand_over(Connection& c, std::unique_lock<std::mutex>& lock) {
    c.starts.under_way = true;
    if (auto* h = hooks::point.hooks.load(std::memory_order_acquire); h != nullptr && h->without_pidfd())
        c.starts.without_pidfd = true;
    if (!c.starts.without_pidfd) {
        const int probe = open_pidfd(::getpid());
        c.starts.without_pidfd = probe < 0 && errno == ENOSYS;
        if (probe >= 0) ::close(probe);
    }
    const StayChild stay = *c.starts.without_pidfd ? StayChild::yes : StayChild::no;
    lock.unlock();
    auto launched = c.starts.image.launch(stay);
    lock.lock();
    c.starts.under_way = false;
    c.start_done.notify_all();
    if (!launched) {
        if (launched.error().final) {
            c.starts.unstartable = true;
            QV_WARN("cannot start the child watchdog: {}; child programs may outlive the installer",
                    launched.error().cause);
            return false;
        }
        warn_not_started(c, launched.error().cause);
        set_back(c, "starts of the child watchdog keep failing");
        if (!c.account.empty()) {
            c.starts.keepers = true;
            wake_keeper(c);
        }
        return false;
    }
    c.starts.back_off.said_failed_start = false;
    auto link = std::make_shared<Link>();
    link->fd = launched->fd;
    link->pid = launched->pid;
    link->child = launched->child;
    link->started_at = Clock::now();
    // The process the id names now is the watchdog while its socket is open at its end.
    if (!link->child) link->pidfd = open_pidfd(link->pid);
    if (link->pidfd >= 0 && hung_up(link->fd)) {
        ::close(link->pidfd);
        link->pidfd = -1;
    }
    QV_DEBUG("child watchdog started as process {}", link->pid);
    if (c.current) {
        // A lost one answered late meanwhile and holds the account: this one is not needed, and
        // the keeper ends it.
        link->lost = true;
        c.lost.push_back(link);
        wake_keeper(c);
        return false;
    }
    link->outbox = c.account.hand_over(Clock::now());
    c.current = link;
    // Its end is noticed at once, whether or not anything is sent to it later.
    const int watched = ::fcntl(link->fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1);
    if (watched < 0) {
        QV_WARN("cannot watch {} for its end: {}", process_text(*link), errno_text(errno));
    } else {
        try {
            std::thread(watch, link, watched).detach();
            link->watched = true;
            ++c.watches;
        } catch (const std::system_error& e) {
            ::close(watched);
            QV_WARN("cannot watch {} for its end: {}", process_text(*link), e.what());
        }
    }
    wake_keeper(c);
    flush(c, link);
    return c.current == link;
}

enum class StartIfNone : bool { no, yes };

// Makes sure a watchdog runs, starting one here unless the keeper is replacing a lost one (which
// no caller waits for) or the back-off says not yet. True when this call started one: it has been
// handed the whole account, what the caller just added included.
bool ensure_running(Connection& c, std::unique_lock<std::mutex>& lock) {
    while (!c.current && c.starts.under_way && !c.starts.keepers) c.start_done.wait(lock);
    if (c.current || c.starts.unstartable || c.starts.under_way) return false;
    if (c.starts.keepers) {
        wake_keeper(c);
        return false;
    }
    const auto& next = c.starts.back_off.next_start;
    if (next && Clock::now() < *next) {
        // Started at that time, whether or not anything else is asked of the watchdog by then.
        c.starts.keepers = true;
        wake_keeper(c);
        return false;
    }
    return start_and_hand_over(c, lock);
}

// A change of the account, told to every watchdog that may act: the lost ones first (a start
// lets go of the mutex), then the current one, unless it was just started and handed the whole
// account.
void tell(Connection& c, std::unique_lock<std::mutex>& lock, const Message& m, StartIfNone start_if_none) {
    post_to_lost(c, m);
    if (start_if_none == StartIfNone::yes && ensure_running(c, lock)) return;
    if (const auto link = c.current) post(c, link, m);
    end_untold(c, lock);
}

// Whether the link has yet to take `m` (an un-listing of a group or a file).
bool waits_in(const Link& l, const Message& m) {
    return std::any_of(l.outbox.begin(), l.outbox.end(), [&](const Message& q) {
        return q.op == m.op && q.group == m.group && std::string_view(q.path) == std::string_view(m.path);
    });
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
        c.taken.wait_until(lock, until);
    }
}

// Ends a lost watchdog for good (end_process): one that cannot be killed keeps its connection
// open, so it never takes the installer for gone. Without the mutex: called by the keeper, or by
// a call that lets go of a child, after taking the link out of the connection.
bool end_link(Link& l) {
    if (end_process(l)) return true;
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    c.kept_open.push_back(l.fd);
    return false;
}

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
    if (!link || link->holds_account || !link->echo_sent_at) return false;
    if (now - *link->echo_sent_at < full_limit) {
        wake.by(*link->echo_sent_at + full_limit);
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
    const auto ending = take_lost(c, [&](const Link& l) { return held || untold(l) || known_ended(l); });
    if (ending.empty()) return false;
    end_links(c, lock, ending);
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

// The keeper's loop (see Connection).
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

// A watchdog counted as lost for a missing answer has answered after all, while no newer one
// holds the account: it has been told every change meanwhile, so its answer is the confirmation
// and it is the current one again. A newer one still in its hand-over is not needed (the keeper
// ends it), and the stall is no setback of the back-off.
void take_back(Connection& c, const std::shared_ptr<Link>& link) {
    std::erase(c.lost, link);
    link->lost = false;
    link->stalled = false;
    link->full_since.reset();
    if (const auto newer = c.current) {
        newer->lost = true;
        c.lost.push_back(newer);
        QV_DEBUG("{} is not needed: an earlier one holds the account", process_text(*newer));
    }
    c.current = link;
    BackOff& b = c.starts.back_off;
    if (link->set_back && b.setbacks > 0) {
        link->set_back = false;
        if (--b.setbacks < 2) b.next_start.reset();
    }
    const bool watched_again = b.said_unwatched && b.setbacks == 0;
    if (watched_again) b.said_unwatched = false;
    QV_INFO("{} has answered its hand-over late and holds the account{}", process_text(*link),
            watched_again ? "; child programs are watched again" : "");
}

// The hand-over's answer: the watchdog holds the whole account.
void took_account(const std::shared_ptr<Link>& link) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (link->holds_account) return;
    if (link->lost) {
        // Not a late answer that counts: one lost otherwise than by a stall (its socket failed),
        // a newer watchdog holds the account (this one is ended), this one is being ended
        // already, or its descriptor is not its own any more.
        const bool lost_now = std::find(c.lost.begin(), c.lost.end(), link) != c.lost.end();
        if (!link->stalled || !lost_now || link->fd_gone || (c.current && c.current->holds_account)) return;
        take_back(c, link);
    }
    link->holds_account = true;
    if (c.current == link) c.starts.keepers = false;
    wake_keeper(c);
}

// The answer to the echo after a stop: the watchdog has sent the group its stop signal.
void stop_confirmed(const std::shared_ptr<Link>& link, pid_t group) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    std::erase(link->stops_owed, group);
}

// A watch whose descriptor was closed under it (by a fault elsewhere in the process) watches a
// new copy of the connection's, while that is still in use.
int watch_again(const std::shared_ptr<Link>& link) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    if (link->lost || link->fd_gone) return -1;
    QV_WARN("the watch for the end of {} lost its descriptor; it watches a new one", process_text(*link));
    return ::fcntl(link->fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1);
}

// Watches one watchdog's socket, on a thread of its own that holds nothing but a copy of the
// socket: it takes the watchdog's answers, and its hang-up means it has ended; what it owed is
// sent once the socket has been read to its end.
void watch(std::shared_ptr<Link> link, int fd) {
    while (true) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if ((p.revents & POLLNVAL) != 0) {
            // Not this watch's descriptor any more: not closed here.
            fd = watch_again(link);
            if (fd < 0) {
                Connection& c = connection();
                std::lock_guard lock(c.mutex);
                --c.watches;
                return;
            }
            continue;
        }
        if ((p.revents & POLLIN) != 0) {
            if (auto* h = hooks::point.hooks.load(std::memory_order_acquire)) {
                h->reading_answers({link->pid, link->pidfd, link->child, fd});
                // The socket as it is after the seams' wait.
                (void)::poll(&p, 1, 0);
            }
            Message m;
            const ssize_t n = ::recv(fd, &m, sizeof m, MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(sizeof m) && m.op == Op::echo) {
                if (m.group == 0) took_account(link);
                else stop_confirmed(link, m.group);
            }
            // A watchdog that died with messages of ours unread has its socket report that
            // (ECONNRESET) ahead of what it sent before: read on, to the end (0).
            if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNRESET))) continue;
            if (n == 0) break;
        }
        if ((p.revents & (POLLHUP | POLLRDHUP)) != 0) break;
        if ((p.revents & POLLERR) != 0) {
            // A pending socket error alone: read (which clears it), and watched on.
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ::close(fd);
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    lose(c, link, process_text(*link) + " has ended; starting a new one");
    send_owed_stops(c, *link);
    --c.watches;
}

std::optional<std::string> absolute_path(const std::filesystem::path& file) {
    std::error_code ignored;
    std::string text = std::filesystem::absolute(file, ignored).string();
    if (text.size() >= sizeof(Message::path)) return std::nullopt;
    return text;
}

void list_file(const std::filesystem::path& file, Op op) {
    const auto path = absolute_path(file);
    if (!path) {
        QV_WARN("{} is too long a path for the child watchdog; it is not removed if the installer is killed",
                file.string());
        return;
    }
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    if (!c.account.list_file(*path, op)) {
        QV_WARN("the child watchdog's table of {} files is full: {} is not removed if the installer is killed",
                protocol::max_files, *path);
        return;
    }
    tell(c, lock, path_message(op, *path), StartIfNone::yes);
}

}  // namespace

void watch_group(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    if (!c.account.watch(group, stop_signal, grace)) {
        QV_WARN("the child watchdog's table of {} process groups is full: process group {} is not stopped if the "
                "installer is killed",
                protocol::max_groups, group);
        return;
    }
    tell(c, lock, group_message(Op::watch_group, group, stop_signal, grace), StartIfNone::yes);
}

void unwatch_group(pid_t group) {
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    if (!c.account.unwatch(group)) return;
    // Nothing is owed to a group let go of (its id may be another's soon).
    for (auto* links : {&c.lost, &c.ending})
        for (const auto& l : *links) std::erase(l->stops_owed, group);
    if (c.current) std::erase(c.current->stops_owed, group);
    const Message m = group_message(Op::unwatch_group, group, 0, {});
    tell(c, lock, m, StartIfNone::no);
    wait_until_taken(c, lock, m);
}

void stop_group(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Connection& c = connection();
    {
        std::unique_lock lock(c.mutex);
        const StopAsked asked = c.account.ask_to_stop(group, stop_signal, grace, Clock::now());
        if (asked == StopAsked::before) return;
        if (asked == StopAsked::now) {
            // A lost watchdog never sends the signal: it is told of the group as asked already.
            post_to_lost(c, group_message(Op::stopping_group, group, stop_signal, grace));
            // The watchdog sends the signal itself when it has the message now; otherwise the
            // signal is sent here, and a watchdog yet to get the message gets the group as
            // asked already (as a new one does from the account).
            const Message stop = group_message(Op::stop_group, group, stop_signal, grace);
            if (ensure_running(c, lock)) {
                // Handed the group as asked already.
            } else if (const auto link = c.current) {
                post(c, link, stop);
                if (!link->withdraw_stop(group) && !link->lost) {
                    // Owed until the watchdog answers the echo behind it.
                    link->stops_owed.push_back(group);
                    post(c, link, group_message(Op::echo, group, 0, {}));
                    return;
                }
            }
        }
    }
    ::kill(-group, stop_signal);
}

void remove_with_folder_at_exit(const std::filesystem::path& file) { list_file(file, Op::remove_with_folder_at_exit); }

void remove_file_at_exit(const std::filesystem::path& file) { list_file(file, Op::remove_file_at_exit); }

void end_ssh_masters_at_exit(const std::filesystem::path& folder) {
    const auto path = absolute_path(folder);
    if (!path) {
        QV_WARN("{} is too long a path for the child watchdog; its ssh connections are not ended if the installer "
                "is killed",
                folder.string());
        return;
    }
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    if (!c.account.list_master_folder(*path)) {
        QV_WARN("the child watchdog's table of {} ssh control folders is full: the connections of {} are not ended "
                "if the installer is killed",
                protocol::max_master_folders, *path);
        return;
    }
    tell(c, lock, path_message(Op::end_ssh_masters_at_exit, *path), StartIfNone::yes);
}

void keep_at_exit(const std::filesystem::path& file) {
    const auto path = absolute_path(file);
    if (!path) return;
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    if (!c.account.keep(*path)) return;
    const Message m = path_message(Op::keep_at_exit, *path);
    tell(c, lock, m, StartIfNone::no);
    wait_until_taken(c, lock, m);
}

pid_t watchdog_pid() {
    Connection& c = connection();
    std::unique_lock lock(c.mutex);
    (void)ensure_running(c, lock);
    return c.current ? c.current->pid : 0;
}


namespace {

// The seams' view of the connection (util/child_watchdog_hooks.h).
hooks::State seams_state() {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    hooks::State s;
    if (const auto& l = c.current) {
        s.current = l->pid;
        s.holds_account = l->holds_account;
        s.queued = l->outbox.size();
        s.owed = l->stops_owed.size();
    }
    s.lost = c.lost.size() + c.ending.size();
    s.watches = c.watches;
    for (const auto& g : c.account.groups) s.groups.push_back(g.id);
    return s;
}

}  // namespace

hooks::Point hooks::point{nullptr, &seams_state};

}  // namespace installer_commons::util::child_watchdog
