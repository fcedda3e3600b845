/*
 * Keeps the lists of groups, files and control folders in plain vectors and turns them into
 * fixed-size messages. Changes to the lists send nothing themselves: the return values tell the
 * caller whether an entry was added, found or already stopping. hand_over() rebuilds the messages
 * from the lists alone, so a new watchdog needs no record of what earlier ones were sent.
 */
#include "util/child_watchdog_account.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace installer_commons::util::child_watchdog {

using protocol::Message;
using protocol::Op;

Message message(Op op) {
    Message m;
    // Clears padding and unused fields too, so group stays 0 and path stays terminated unless a
    // builder fills them.
    std::memset(&m, 0, sizeof m);
    m.op = op;
    return m;
}

Message hand_over_echo() { return message(Op::echo); }

Message stop_echo(pid_t group) {
    Message m = message(Op::echo);
    m.group = group;
    return m;
}

Echo echo_of(const Message& m) {
    if (m.op != Op::echo) return Echo::none;
    // Group 0 marks the hand-over's echo, so stop_echo() needs a nonzero group.
    return m.group == 0 ? Echo::hand_over : Echo::stop;
}

Message group_message(Op op, pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    Message m = message(op);
    m.group = group;
    m.stop_signal = stop_signal;
    // A negative grace becomes 0, and one too long for 32 bits becomes UINT32_MAX instead of
    // wrapping to a short one.
    m.grace_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(grace.count(), 0, UINT32_MAX));
    return m;
}

Message path_message(Op op, const std::string& path) {
    Message m = message(op);
    // At most sizeof m.path - 1 bytes are copied, so a cut path still ends in the zero that
    // message() left.
    std::memcpy(m.path, path.c_str(), std::min(path.size() + 1, sizeof m.path - 1));
    return m;
}

bool Account::watch(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    if (groups.size() >= protocol::max_groups) return false;
    groups.push_back({group, stop_signal, grace, std::nullopt});
    return true;
}

bool Account::unwatch(pid_t group) {
    const auto listed = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == group; });
    if (listed == groups.end()) return false;
    groups.erase(listed);
    return true;
}

StopAsked Account::ask_to_stop(pid_t group, int stop_signal, std::chrono::milliseconds grace,
                               WatchdogClock::time_point now) {
    const auto listed = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == group; });
    if (listed == groups.end()) return StopAsked::not_listed;
    // The first stop signal is kept along with its deadline.
    if (listed->kill_at) return StopAsked::before;
    listed->stop_signal = stop_signal;
    listed->kill_at = now + grace;
    return StopAsked::now;
}

bool Account::list_file(const std::string& path, Op op) {
    if (files.size() >= protocol::max_files) return false;
    files.push_back({path, op});
    return true;
}

bool Account::list_master_folder(const std::string& path) {
    if (master_folders.size() >= protocol::max_master_folders) return false;
    master_folders.push_back(path);
    return true;
}

bool Account::keep(const std::string& path) {
    const auto files_before = files.size(), folders_before = master_folders.size();
    std::erase_if(files, [&](const ListedFile& f) { return f.path == path; });
    std::erase(master_folders, path);
    return files.size() != files_before || master_folders.size() != folders_before;
}

std::deque<Message> Account::hand_over(WatchdogClock::time_point now) const {
    std::deque<Message> out;
    for (const auto& g : groups) {
        out.push_back(group_message(Op::watch_group, g.id, g.stop_signal, g.grace));
        if (!g.kill_at) continue;
        // Rounded up so the group never loses part of its grace: with 6799.6 ms left it gets 6800
        // ms, and a deadline already past gives 0.
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(*g.kill_at - now), std::chrono::milliseconds(0));
        out.push_back(group_message(Op::stopping_group, g.id, g.stop_signal, left));
    }
    for (const auto& f : files) out.push_back(path_message(f.op, f.path));
    for (const auto& folder : master_folders) out.push_back(path_message(Op::end_ssh_masters_at_exit, folder));
    out.push_back(hand_over_echo());
    return out;
}

}  // namespace installer_commons::util::child_watchdog
