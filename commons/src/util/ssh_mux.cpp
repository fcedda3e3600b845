#include "util/ssh_mux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "util/child_watchdog.h"
#include "util/leftovers.h"
#include "util/log.h"
#include "util/private_dir.h"

namespace installer_commons::util::ssh_mux {

QV_LOG_TARGET("installer_commons::util::ssh_mux")

namespace {

// Locks a fresh control folder open as `fd`: false (errno set) when another process holds its
// lock. NFS emulates flock with a byte-range lock, and an exclusive one needs a descriptor open
// for writing, which a folder's never is (EBADF): a shared lock is taken there instead, which
// still keeps out a sweep's exclusive one. Where a folder takes no lock at all, the run goes on
// without: a sweep cannot lock a folder there either, and so leaves every one alone.
bool lock_folder(int fd, const std::filesystem::path& folder) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    const std::string exclusive_failure = std::strerror(errno);
    if (errno == EBADF && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        QV_DEBUG("{} takes no exclusive lock ({}): holding a shared one", folder.string(), exclusive_failure);
        return true;
    }
    if (errno == EWOULDBLOCK) return false;
    QV_DEBUG("{} takes no lock ({}): going on without, and no sweep on this file system removes it", folder.string(),
             std::strerror(errno));
    return true;
}

}  // namespace

Result<MasterFolder> MasterFolder::create(const std::filesystem::path& root, std::string_view prefix) {
    auto made = create_private_directory(root, prefix);
    if (!made) return fail(made.error());
    std::error_code error;
    auto resolved = std::filesystem::canonical(*made, error);
    if (error) {
        const std::string cause = error.message();
        std::filesystem::remove(*made, error);
        return fail(cause);
    }
    // The lock lives with this open file description: no child inherits it (close-on-exec), and
    // it goes when the installer ends in any way.
    const int lock_fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd < 0 || !lock_folder(lock_fd, resolved)) {
        const std::string cause = std::strerror(errno);
        if (lock_fd >= 0) ::close(lock_fd);
        std::filesystem::remove(resolved, error);
        return fail("cannot lock " + resolved.string() + ": " + cause);
    }
    child_watchdog::end_ssh_masters_at_exit(resolved);
    return MasterFolder(std::move(resolved), lock_fd);
}

MasterFolder::MasterFolder(MasterFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

MasterFolder& MasterFolder::operator=(MasterFolder&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

MasterFolder::~MasterFolder() { release(); }

void MasterFolder::release() noexcept {
    if (path_.empty()) return;
    const int ended = end_masters_in(path_.c_str());
    if (ended > 0) QV_DEBUG("asked {} ssh connection master(s) in {} to exit", ended, path_.string());
    std::error_code ignored;
    if (std::filesystem::exists(path_, ignored))
        QV_WARN("the ssh control folder {} could not be removed", path_.string());
    child_watchdog::keep_at_exit(path_);
    path_.clear();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

std::size_t remove_abandoned_folders(const std::filesystem::path& root, std::string_view prefix) {
    std::size_t removed = 0;
    // A folder that changed within the last minute may belong to a run that is starting.
    sweep_leftovers(root, private_directory_name(prefix), LeftoverKind::folder, [&](const Leftover& found) {
        const int folder_fd =
            ::openat(found.folder_fd, found.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (folder_fd < 0) return;
        // A live run holds its folder's lock: its masters serve that run.
        if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(folder_fd);
            return;
        }
        const std::filesystem::path folder = root / found.name;
        const int ended = end_masters_in(folder.c_str());
        ::close(folder_fd);
        struct stat after;
        const bool gone =
            ::fstatat(found.folder_fd, found.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        if (gone) {
            QV_INFO("removed {} (asked {} ssh connection master(s) in it to exit), left behind by an installer that "
                    "no longer runs",
                    folder.string(), ended);
            ++removed;
        } else if (ended > 0) {
            QV_INFO("asked {} ssh connection master(s) in {} to exit; the folder holds other files and stays", ended,
                    folder.string());
        }
    });
    return removed;
}

}  // namespace installer_commons::util::ssh_mux
