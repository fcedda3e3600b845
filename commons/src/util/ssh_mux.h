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
// The asking itself is in util/ssh_mux_exit.h, which the child watchdog program is built from.
#include <filesystem>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/ssh_mux_exit.h"

namespace installer_commons::util::ssh_mux {

// What the installer's control folders are called before their random part.
inline constexpr std::string_view control_folder_prefix = "kelt-ssh-mux-";

// The owner-only folder of one run's control sockets, listed with the child watchdog while it
// exists, and locked (flock) while it is held, so that another installer's start-up sweep knows
// it for a live run's (a shared lock where a folder takes no exclusive one, as on NFS; none where
// it takes no lock at all, and a sweep there leaves every folder alone). Released (or destroyed), it ends every master in it and goes. Movable,
// not copyable.
class MasterFolder {
public:
    // A fresh folder `prefix` + 6 random letters and digits under `root`, made absolute and with
    // its links resolved (the form ssh is given), and locked. Fails with the operating system's
    // error text.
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
    MasterFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    std::filesystem::path path_;
    // The folder, open with its lock held; -1 once released.
    int lock_fd_ = -1;
};

// Removes the control folders under `root` that a run of an installer which no longer runs left
// behind (its watchdog gone too): folders of this user named as MasterFolder::create() names them
// with `prefix`, unchanged for a minute (util/leftovers.h), whose lock no live MasterFolder holds.
// The master of every socket in such a folder is asked to exit, and the sockets go; a folder that
// holds anything else keeps it, and stays. Returns how many folders it removed.
std::size_t remove_abandoned_folders(const std::filesystem::path& root, std::string_view prefix);

}  // namespace installer_commons::util::ssh_mux
