#pragma once
// OpenSSH's connection masters (ControlMaster with ControlPersist): a master detaches into a
// session of its own and keeps its authenticated connection open after the program that started
// it has ended, usable by anyone who reaches its control socket, without a key. A run that lets
// ssh share connections keeps the control sockets in a folder of its own and ends every master in
// it when the run is over; the child watchdog does the same when the installer itself ends.
//
// A master is asked to exit over its control socket, in the protocol that `ssh -O exit` speaks:
// both sides send a hello (MUX_MSG_HELLO, protocol version 4), then the client sends
// MUX_C_TERMINATE; the master answers MUX_S_OK, or (OpenSSH 9.2 does, as its sources note)
// quits before the answer reaches the client, which closes the socket. Both count as taken.
//
// The functions without a std type in their signature are safe in a process forked from a
// threaded one (the watchdog): no allocation, no locks, no program started, every wait bounded.
#include <filesystem>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace installer_commons::util::ssh_mux {

// The longest control path ssh can listen on: a master binds "<path>.<16 random characters>" first
// and renames it, and a Unix socket's path has 108 bytes with its terminating zero.
inline constexpr std::size_t max_control_path = 108 - 1 - 17;

// How long one master may take to answer before it is given up.
inline constexpr int answer_limit_ms = 2000;

// Asks the master listening on `socket_path` to exit. True when it took the request; false when
// nothing listens there, the peer does not speak the protocol, refuses, or stays silent past the
// limit.
bool ask_master_to_exit(const char* socket_path, int limit_ms = answer_limit_ms);

// Asks the master of every socket in `folder` to exit, then removes the sockets (a master that
// took the request no longer needs its own) and the folder when that leaves it empty. The number
// of masters that took the request; 0 as well when the folder does not exist.
int end_masters_in(const char* folder);

// The owner-only folder of one run's control sockets, listed with the child watchdog while it
// exists. Released (or destroyed), it ends every master in it and goes. Movable, not copyable.
class MasterFolder {
public:
    // A fresh folder `prefix` + 6 random letters and digits under `root`, made absolute and with
    // its links resolved (the form ssh is given). Fails with the operating system's error text.
    static Result<MasterFolder> create(const std::filesystem::path& root, std::string_view prefix);

    MasterFolder(MasterFolder&& other) noexcept;
    MasterFolder& operator=(MasterFolder&& other) noexcept;
    MasterFolder(const MasterFolder&) = delete;
    MasterFolder& operator=(const MasterFolder&) = delete;
    ~MasterFolder();

    // Empty once released.
    const std::filesystem::path& path() const { return path_; }
    void release() noexcept;

private:
    explicit MasterFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace installer_commons::util::ssh_mux
