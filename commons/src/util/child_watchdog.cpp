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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/child_watchdog_account.h"
#include "util/child_watchdog_connection.h"
#include "util/child_watchdog_hooks.h"
#include "util/child_watchdog_image.h"
#include "util/child_watchdog_keeper.h"
#include "util/child_watchdog_link.h"
#include "util/child_watchdog_protocol.h"
#include "util/log.h"

namespace installer_commons::util::child_watchdog {

QV_LOG_TARGET(log_target)

using protocol::Message;
using protocol::Op;
using Clock = WatchdogClock;

Connection& connection() {
    static Connection* c = new Connection;
    return *c;
}

namespace {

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

bool end_link(Link& l);

}  // namespace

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

// The one rule for a watchdog that is lost, whatever found it (its socket's hang-up, a failed
// send, a full send buffer, a missing answer): it stops being the current one, stays open until
// a newer one holds the whole account, and the keeper starts that one, at once or at the
// back-off's time.
void lose(Connection& c, const std::shared_ptr<Link>& link, std::string_view what, Loss loss) {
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
    c.message_taken.notify_all();
    wake_keeper(c);
}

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
    c.message_taken.notify_all();
}

// The lost watchdogs that `ends` selects, taken out of the connection (to be ended); one that
// cannot be told that something is let go of is said so (its loss has been logged; this is what
// follows from it).
std::vector<std::shared_ptr<Link>> take_lost(Connection& c, const std::function<bool(const Link&)>& ends) {
    std::vector<std::shared_ptr<Link>> chosen;
    std::erase_if(c.lost, [&](const std::shared_ptr<Link>& l) {
        if (!ends(*l)) return false;
        if (untold(*l))
            QV_DEBUG("{}, lost, cannot be told that a child or a file is let go of; it is ended now", process_text(*l));
        chosen.push_back(l);
        return true;
    });
    return chosen;
}

// Lost watchdogs that cannot take a letting go now (a full send buffer, a failed send) are ended
// at once, before the caller goes on to reap the child: none of them ever acts on it.
void end_untold(Connection& c, std::unique_lock<std::mutex>& lock) {
    const auto to_end = take_lost(c, [](const Link& l) { return untold(l); });
    if (!to_end.empty()) end_links(c, lock, to_end);
}

namespace {

void watch(std::shared_ptr<Link> link, int fd);

}  // namespace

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

namespace {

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
    if (!link->lost && !link->fd_gone) {
        QV_WARN("the watch for the end of {} lost its descriptor; it watches a new one", process_text(*link));
        if (const int fd = ::fcntl(link->fd, F_DUPFD_CLOEXEC, protocol::image_fd + 1); fd >= 0) return fd;
    }
    // Unwatched from now on: what it owes is sent where its end is found.
    link->watched = false;
    --c.watches;
    return -1;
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
            if (fd < 0) return;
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
            if (n == static_cast<ssize_t>(sizeof m)) {
                if (const Echo echo = echo_of(m); echo == Echo::hand_over) took_account(link);
                else if (echo == Echo::stop) stop_confirmed(link, m.group);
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
                    post(c, link, stop_echo(group));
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
