/*
 * Checks, as plain text, the messages an Account produces for a new watchdog. Each table row fills
 * a fresh Account through its calls, then asks for the hand-over at a chosen time after t0. The
 * messages are turned into lines and compared as one string, so a missing, extra or reordered
 * message fails the row. Times are passed in as arguments, so no row sleeps to let a grace run
 * down.
 */
#include "util/child_watchdog_account.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

using namespace installer_commons::util::child_watchdog;
using protocol::Op;
using namespace std::chrono_literals;

namespace {

std::string text(const protocol::Message& m) {
    switch (m.op) {
        case Op::watch_group:
            return "watch " + std::to_string(m.group) + " signal " + std::to_string(m.stop_signal) + " grace " +
                   std::to_string(m.grace_ms);
        case Op::stopping_group:
            return "stopping " + std::to_string(m.group) + " kill in " + std::to_string(m.grace_ms);
        case Op::remove_with_folder_at_exit:
            return std::string("remove with folder ") + m.path;
        case Op::remove_file_at_exit:
            return std::string("remove ") + m.path;
        case Op::end_ssh_masters_at_exit:
            return std::string("end masters in ") + m.path;
        case Op::echo:
            return "echo";
        // An op without wording of its own still yields a line, so an unexpected message shows up
        // in the comparison instead of vanishing.
        default:
            return "op " + std::to_string(static_cast<int>(m.op));
    }
}

// Keeps the messages in the order the account gives them; the expected strings depend on that
// order.
std::string hand_over_text(const Account& account, WatchdogClock::time_point now) {
    std::string out;
    for (const auto& m : account.hand_over(now)) out += text(m) + "\n";
    return out;
}

}  // namespace

// What a new watchdog is handed: every group with its own signal and grace, a group asked to stop
// already with what is left of its first grace (never more, never asked again, none left once it
// has passed), then the files and control folders, then the echo.
TEST(ChildWatchdogAccount, HandsOverTheWholeAccount) {
    const auto t0 = WatchdogClock::now();
    const struct {
        const char* name;
        std::function<void(Account&)> make;
        WatchdogClock::duration later;  // the hand-over's time, after t0
        std::string messages;
    } rows[] = {
        {"nothing listed", [](Account&) {}, 0s, "echo\n"},
        {"two groups",
         [](Account& a) {
             a.watch(100, SIGTERM, 10s);
             a.watch(200, SIGINT, 1500ms);
         },
         0s, "watch 100 signal 15 grace 10000\nwatch 200 signal 2 grace 1500\necho\n"},
        {"a group asked to stop, handed over 4 s into its grace",
         [&](Account& a) {
             a.watch(100, SIGTERM, 10s);
             a.watch(200, SIGTERM, 30s);
             // The ask's SIGINT replaces the listed SIGTERM in the watch line (signal 2), while
             // the listed grace of 30000 stays. The ask's own 10 s appears only in the stopping
             // line: 10 s less the 4 s gone leaves 6000.
             EXPECT_EQ(a.ask_to_stop(200, SIGINT, 10s, t0), StopAsked::now);
         },
         4s, "watch 100 signal 15 grace 10000\nwatch 200 signal 2 grace 30000\nstopping 200 kill in 6000\necho\n"},
        {"asked twice: the first ask's signal and deadline stay",
         [&](Account& a) {
             a.watch(200, SIGTERM, 30s);
             EXPECT_EQ(a.ask_to_stop(200, SIGINT, 10s, t0), StopAsked::now);
             // Had this ask counted, its deadline would be t0 + 61 s and the row would show 57000
             // instead of 6000.
             EXPECT_EQ(a.ask_to_stop(200, SIGTERM, 60s, t0 + 1s), StopAsked::before);
         },
         4s, "watch 200 signal 2 grace 30000\nstopping 200 kill in 6000\necho\n"},
        {"a group whose grace has passed is killed at once",
         [&](Account& a) {
             a.watch(200, SIGTERM, 30s);
             a.ask_to_stop(200, SIGINT, 10s, t0);
         },
         15s, "watch 200 signal 2 grace 30000\nstopping 200 kill in 0\necho\n"},
        {"a group asked and then let go of is not handed over",
         [&](Account& a) {
             a.watch(200, SIGTERM, 30s);
             a.ask_to_stop(200, SIGINT, 10s, t0);
             EXPECT_TRUE(a.unwatch(200));
             EXPECT_FALSE(a.unwatch(200));
             // Asking for a group already let go of must not list it again, hence the bare echo
             // below.
             EXPECT_EQ(a.ask_to_stop(200, SIGINT, 10s, t0), StopAsked::not_listed);
         },
         0s, "echo\n"},
        {"files and control folders, one kept",
         [](Account& a) {
             a.list_file("/run/a/agent.sock", Op::remove_with_folder_at_exit);
             a.list_file("/state/vars.tfvars", Op::remove_file_at_exit);
             a.list_master_folder("/run/ssh");
             a.list_master_folder("/run/ssh2");
             EXPECT_TRUE(a.keep("/run/ssh2"));
             EXPECT_FALSE(a.keep("/run/never"));
             // Listed last but expected first: groups precede paths whatever the order of the
             // calls.
             a.watch(100, SIGTERM, 1s);
         },
         0s,
         "watch 100 signal 15 grace 1000\nremove with folder /run/a/agent.sock\nremove /state/vars.tfvars\nend masters "
         "in /run/ssh\necho\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Account account;
        row.make(account);
        EXPECT_EQ(hand_over_text(account, t0 + row.later), row.messages);
    }
}
