#pragma once
// What the installer and its child watchdog program (commons/watchdog/main.cpp) say to each
// other: one fixed-size datagram per message over a SOCK_SEQPACKET pair, so a message is whole
// or absent and nothing needs framing. The program includes this header alone: plain types,
// no library code.
#include <cstddef>
#include <cstdint>

namespace installer_commons::util::child_watchdog::protocol {

// The program's one name: its memory file's, its argv[0] (what `ps -o args` and `ps -f` show)
// and its process name (what `ps -o comm`, `ps -e` and `top` show), which the kernel cuts to
// its first 15 bytes, "quorvane-instal", as it does the installer's own.
constexpr const char program_name[] = "quorvane-installer-watchdog";

enum class Op : std::uint32_t {
    // Installer to watchdog.
    watch_group = 1,  // group, stop_signal, grace_ms
    unwatch_group,    // group
    remove_with_folder_at_exit,  // path: the file and its folder
    keep_at_exit,     // path: un-lists a file or a folder of ssh control sockets
    // A listed group is asked to stop now (the watchdog sends stop_signal itself) and killed
    // once grace_ms from now has passed; it is never asked again.
    stop_group,  // group, stop_signal, grace_ms
    // A folder of OpenSSH control sockets whose connection masters are asked to exit when the
    // installer has gone (util/ssh_mux_exit.h), before the folder is removed.
    end_ssh_masters_at_exit,  // path
    // Watchdog to installer, once at start: the watchdog's process id in `group`.
    started,
    // A listed group that was asked to stop before this watchdog started (by the installer or
    // an earlier watchdog): it is killed once grace_ms from now has passed and never asked again.
    stopping_group,  // group, grace_ms
    // A file removed alone (its folder stays) when the installer has gone, after every listed
    // group has ended (a program may hold it until then).
    remove_file_at_exit,  // path
    // Installer to watchdog, and back: answered with the same message once every message before
    // it has been taken, so the installer knows when a new watchdog holds the whole account.
    echo,
};

// The program's one argument where the installer's kernel gives no pidfd: it does not fork, and
// stays the installer's child, so its id is its own until the installer has reaped it and no kill
// meant for it can strike another process.
constexpr const char stay_argument[] = "--stay";

// A file path fits sun_path's 108 bytes with room to spare.
struct Message {
    Op op;
    std::int32_t group;
    std::int32_t stop_signal;
    std::uint32_t grace_ms;
    char path[240];
};

// The watchdog's tables: static storage of the program, so its memory stays the same however
// long it runs. The installer keeps its own account of them and says so when one is full.
constexpr std::size_t max_groups = 512;
constexpr std::size_t max_files = 64;
constexpr std::size_t max_master_folders = 16;

// The descriptors the program starts with: its end of the socket, and the open program file it
// was started from (which it closes).
constexpr int channel_fd = 3;
constexpr int image_fd = 4;

}  // namespace installer_commons::util::child_watchdog::protocol
