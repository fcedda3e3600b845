/*
 * Puts the test faults into one hooks object, which the watchdog library calls while it starts a
 * watchdog, hands over to it and reads its answers. The free functions at the end arm counters, a
 * deadline and flags on that object; a later hook call uses up a count or sees a flag, and answers
 * with the fault or a neutral value. One mutex guards this state, since arming and hook calls may
 * come from different threads. Queries that read hooks::point.state() do not create the object, so
 * they install no hooks.
 */
#include "support/child_watchdog_seams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/child_watchdog_hooks.h"
#include "util/child_watchdog_image.h"

namespace installer_commons::util::child_watchdog {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `ms` milliseconds for `events` on `fd` (a hang-up ends the wait too).
void wait_readable(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    (void)::poll(&p, 1, ms);
}

class Seams final : public hooks::TestHooks {
public:
    // Zero lets the send go ahead. The deadline is looked at first, so failures within the span
    // use up no count: with a count of 2 and no span, two sends fail and the third goes through.
    // Both forms share failing_error_, so the error armed last serves for both.
    int send_fault() override {
        std::lock_guard lock(mutex_);
        if (failing_until_ && Clock::now() < *failing_until_) return failing_error_;
        if (failing_sends_ > 0) {
            --failing_sends_;
            return failing_error_;
        }
        return 0;
    }

    // Kills go before stops: with one of each armed, the first watchdog started is killed and the
    // second is stopped. The lock is dropped before either, because kill() can wait for seconds
    // and other hooks need the mutex meanwhile.
    void hand_over_begun(const hooks::Watchdog& w) override {
        std::unique_lock lock(mutex_);
        if (kills_ > 0) {
            --kills_;
            lock.unlock();
            kill(w);
        } else if (stops_ > 0) {
            --stops_;
            const auto span = stop_span_;
            lock.unlock();
            stop(w, span);
        }
    }

    void reading_answers(const hooks::Watchdog&) override {
        std::unique_lock lock(mutex_);
        if (!holding_) return;
        ++held_;
        // Waiting releases the mutex, so hold_answers(false) can get in. The condition is checked
        // again on each wake-up, so a spurious one, or a new hold set in the meantime, keeps the
        // watch here.
        let_go_.wait(lock, [&] { return !holding_; });
        --held_;
    }

    void hold_answers(bool hold) {
        std::lock_guard lock(mutex_);
        holding_ = hold;
        if (!hold) let_go_.notify_all();
    }

    bool answers_held() {
        std::lock_guard lock(mutex_);
        return held_ > 0;
    }

    // -1 stands for no replacement. The opened descriptor is not kept here, so it is the caller's
    // to close.
    int program_instead() override {
        std::lock_guard lock(mutex_);
        if (instead_count_ <= 0) return -1;
        --instead_count_;
        return ::open(instead_.c_str(), O_RDONLY | O_CLOEXEC);
    }

    bool without_pidfd() override {
        std::lock_guard lock(mutex_);
        return without_pidfd_;
    }

    // The text is the reason for the refusal; an empty one means that a memory file may be used.
    std::string memory_refused() override {
        std::lock_guard lock(mutex_);
        return from_a_file_ ? "a test asked for a file" : "";
    }

    // Nothing clears this flag or from_a_file_, so each holds for the rest of the process.
    void start_without_pidfd() {
        std::lock_guard lock(mutex_);
        without_pidfd_ = true;
    }

    void start_from_a_file() {
        std::lock_guard lock(mutex_);
        from_a_file_ = true;
    }

    std::string open_before_exec() override {
        std::lock_guard lock(mutex_);
        if (hold_count_ <= 0) return {};
        --hold_count_;
        return hold_.string();
    }

    void hold(const std::filesystem::path& fifo, int count) {
        std::lock_guard lock(mutex_);
        hold_ = fifo;
        hold_count_ = count;
    }

    void fail_sends(int error, int count) {
        std::lock_guard lock(mutex_);
        failing_error_ = error;
        failing_sends_ = count;
    }
    void fail_sends(int error, std::chrono::milliseconds span) {
        std::lock_guard lock(mutex_);
        failing_error_ = error;
        failing_until_ = Clock::now() + span;
    }
    void kill_inside(int count) {
        std::lock_guard lock(mutex_);
        kills_ = count;
    }
    void stop_inside(int count, std::chrono::milliseconds span) {
        std::lock_guard lock(mutex_);
        stops_ = count;
        stop_span_ = span;
    }
    void run_instead(const std::filesystem::path& program, int count) {
        std::lock_guard lock(mutex_);
        instead_ = program;
        instead_count_ = count;
    }

private:
    // Killed and waited for, so that the hand-over's next send finds it gone.
    static void kill(const hooks::Watchdog& w) {
        // A child's pid cannot be reused until it is reaped, so a child can be killed by pid. Any
        // other watchdog is reached only through its pidfd; without one, or if the signal fails,
        // nothing is waited for.
        if (w.child) {
            ::kill(w.pid, SIGKILL);
        } else {
            if (w.pidfd < 0 || signal_by_pidfd(w.pidfd, SIGKILL) != 0) return;
            // A pidfd turns readable once its process has ended.
            wait_readable(w.pidfd, POLLIN, 10'000);
        }
        // The end of the process also closes its side of the socket. Waiting for that hang-up, for
        // ten seconds at most, is what lets the next send find the watchdog gone.
        wait_readable(w.fd, POLLRDHUP, 10'000);
    }

    // Stopped, and let go on by a thread of its own once `span` has passed.
    static void stop(const hooks::Watchdog& w, std::chrono::milliseconds span) {
        // The helper thread outlives this call, so it gets a duplicate that stays valid even if
        // the caller closes its own. Without a pidfd the signals go by pid.
        const int pidfd = w.pidfd >= 0 ? ::fcntl(w.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
        const pid_t pid = w.pid;
        const auto signal = [pidfd, pid](int sig) {
            if (pidfd >= 0) (void)signal_by_pidfd(pidfd, sig);
            else ::kill(pid, sig);
        };
        signal(SIGSTOP);
        // Detached, so the hand-over goes on at once against a stopped watchdog. The lambda
        // captures by value only, and it closes the duplicate after SIGCONT has been sent.
        std::thread([signal, pidfd, span] {
            std::this_thread::sleep_for(span);
            signal(SIGCONT);
            if (pidfd >= 0) ::close(pidfd);
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable let_go_;
    bool holding_ = false;
    // Counts the watches now waiting in reading_answers().
    int held_ = 0;
    int failing_sends_ = 0, failing_error_ = 0;
    std::optional<Clock::time_point> failing_until_;
    int kills_ = 0, stops_ = 0;
    std::chrono::milliseconds stop_span_{};
    std::filesystem::path instead_;
    int instead_count_ = 0;
    // The fifo for open_before_exec(); it has nothing to do with holding_ and held_, which concern
    // the reading of answers.
    std::filesystem::path hold_;
    int hold_count_ = 0;
    bool without_pidfd_ = false, from_a_file_ = false;
};

// Set as the watchdog's hooks at the first seam used; never destroyed (the keeper may call it
// while the process leaves).
Seams& seams() {
    // A local static is initialised once even when threads race for it, and the release store
    // publishes the object only after it is fully built.
    static Seams* s = [] {
        auto* made = new Seams;
        hooks::point.hooks.store(made, std::memory_order_release);
        return made;
    }();
    return *s;
}

}  // namespace

void start_from_a_file_for_tests() { seams().start_from_a_file(); }

void start_without_pidfd_for_tests() { seams().start_without_pidfd(); }

void fail_sends_for_tests(int error, int count) { seams().fail_sends(error, count); }

void fail_sends_for_tests(int error, std::chrono::milliseconds span) { seams().fail_sends(error, span); }

void kill_inside_hand_overs_for_tests(int count) { seams().kill_inside(count); }

void stop_inside_hand_overs_for_tests(int count, std::chrono::milliseconds span) { seams().stop_inside(count, span); }

void run_instead_for_tests(const std::filesystem::path& program, int count) { seams().run_instead(program, count); }

void hold_before_exec_for_tests(const std::filesystem::path& fifo, int count) { seams().hold(fifo, count); }

pid_t watchdog_up_to_date_for_tests() {
    const hooks::State s = hooks::point.state();
    return s.current != 0 && s.holds_account && s.queued == 0 && s.lost == 0 ? s.current : 0;
}

void hold_answers_for_tests(bool hold) { seams().hold_answers(hold); }

bool answers_held_for_tests() { return seams().answers_held(); }

std::size_t stops_owed_at_current_for_tests() { return hooks::point.state().owed; }

std::size_t watches_for_tests() { return hooks::point.state().watches; }

pid_t current_watchdog_for_tests() { return hooks::point.state().current; }

std::size_t queued_at_current_for_tests() { return hooks::point.state().queued; }

bool listed_for_tests(pid_t group) {
    // Kept in a local so that begin() and end() below belong to the same list; two calls of
    // state() could give two different ones.
    const auto groups = hooks::point.state().groups;
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace installer_commons::util::child_watchdog
