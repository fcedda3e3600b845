#pragma once
// What the child watchdog is to know (util/child_watchdog.h): the listed groups, files and
// folders of OpenSSH control sockets, and the messages that tell a watchdog of them. Plain data,
// no processes: the connection keeps one account and hands the whole of it to every new watchdog.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "util/child_watchdog_protocol.h"

namespace installer_commons::util::child_watchdog {

using WatchdogClock = std::chrono::steady_clock;

protocol::Message message(protocol::Op op);
protocol::Message group_message(protocol::Op op, pid_t group, int stop_signal, std::chrono::milliseconds grace);
// The path cut to what the message takes (callers list no longer one).
protocol::Message path_message(protocol::Op op, const std::string& path);

// An echo (protocol::Op::echo) closes one of two things, and its answer says which: the
// hand-over of the whole account (the watchdog holds it once it answers), or a stop of a group
// (the watchdog has sent the group its signal).
enum class Echo { none, hand_over, stop };
protocol::Message hand_over_echo();
protocol::Message stop_echo(pid_t group);
Echo echo_of(const protocol::Message& m);

struct WatchedGroup {
    pid_t id;
    int stop_signal;
    std::chrono::milliseconds grace;
    // Set once the group has been asked to stop: it is killed then unless it has ended.
    std::optional<WatchdogClock::time_point> kill_at;
};

struct ListedFile {
    std::string path;
    protocol::Op op;  // remove_with_folder_at_exit or remove_file_at_exit
};

enum class StopAsked { not_listed, before, now };

// The watchdog's tables as this side knows them: a full table is known here, where the log is.
struct Account {
    std::vector<WatchedGroup> groups;
    std::vector<ListedFile> files;
    std::vector<std::string> master_folders;

    bool empty() const { return groups.empty() && files.empty() && master_folders.empty(); }

    // False when the table is full (nothing is listed then).
    bool watch(pid_t group, int stop_signal, std::chrono::milliseconds grace);
    // False when the group was not listed.
    bool unwatch(pid_t group);
    // A listed group asked to stop now, once: later asks keep the first deadline (`now` + grace).
    StopAsked ask_to_stop(pid_t group, int stop_signal, std::chrono::milliseconds grace, WatchdogClock::time_point now);
    // False when the table is full.
    bool list_file(const std::string& path, protocol::Op op);
    bool list_master_folder(const std::string& path);
    // Un-lists a file or a control folder; false when neither was listed.
    bool keep(const std::string& path);

    // The whole account as messages to a watchdog just started: each group with its stop signal
    // and grace (a group already asked to stop, then, with what is left of its grace at `now`),
    // the files, the control folders; then the echo that says when it has taken them.
    std::deque<protocol::Message> hand_over(WatchdogClock::time_point now) const;
};

}  // namespace installer_commons::util::child_watchdog
