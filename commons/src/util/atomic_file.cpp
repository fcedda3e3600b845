/*
 * Saves files by way of a temporary file in the target's folder, and clears up temporary files
 * that ended processes left behind. A writer is created, written to, and then committed once, by a
 * rename that replaces the target or by a hard link that refuses to. Its committed flag means that
 * no temporary file is left to remove, which is what the destructor goes by. Sweeps put off until
 * later share one mutex-guarded map of due times, served by a single detached thread.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <random>
#include <vector>

#include "util/leftovers.h"
#include "util/log.h"

namespace installer_commons::util {

QV_LOG_TARGET("installer_commons::util::atomic_file")

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Shared by creation and sweeping, so that a sweep matches the names that create() makes. mkostemp
// needs its template to end in six X characters.
constexpr std::size_t random_suffix_length = 6;

// ".NAME.tmp-": what a temporary file for NAME is called before its random suffix.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

// The failure `what`, caused by the system's message for errno (its last cause, which callers
// that answer the file system's message alone take).
std::unexpected<Error> os_failure(std::string what) { return fail(Error(std::move(what), Error(std::strerror(errno)))); }

// Creates a new file under a fresh random name ("...XXXXXX" filled in) with O_EXCL and the
// given permission bits (the umask applies).
int create_unique(std::vector<char>& name, mode_t permissions) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // The size includes the closing null character. For "./.a.tmp-XXXXXX" it is 16, so the suffix
    // starts at 16 - 1 - 6 = 9.
    const std::size_t suffix = name.size() - 1 - random_suffix_length;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = 0; i < random_suffix_length; ++i) name[suffix + i] = alphabet[random() % (sizeof alphabet - 1)];
        int fd = ::open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
        // Only a name already taken is worth another try; other errors return at once with errno
        // intact for the caller's message.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target, FileMode mode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The temporary file has to be in the target's own folder, because rename and link do not work
    // across file systems.
    std::string pattern = (folder / (temporary_prefix(target) + std::string(random_suffix_length, 'X'))).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file with mode 0600 and O_EXCL.
    int fd = mode == FileMode::owner_only ? ::mkostemp(name.data(), O_CLOEXEC) : create_unique(name, 0666);
    if (fd < 0) return os_failure("Failed to create a temporary file for " + quoted(target));
    return AtomicFileWriter(target, std::filesystem::path(name.data()), fd);
}

// Leaves the source without a descriptor and marked committed, so its destructor neither closes
// nor unlinks what the new writer now owns.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), committed_(other.committed_) {
    other.fd_ = -1;
    other.committed_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!committed_) discard();
}

// Closes and unlinks at most once: both the descriptor and the flag are reset, so the destructor
// does nothing after an explicit call. A failing unlink is ignored.
void AtomicFileWriter::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;
}

Status AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return fail("Failed to write " + quoted(target_) + ": the file is closed");
    // write may accept only part of the bytes, so the loop goes on with the remainder. A call
    // interrupted by a signal is repeated; empty input succeeds without a system call.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure("Failed to write " + quoted(target_));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status AtomicFileWriter::flush_and_close() {
    if (fd_ < 0) return fail("Failed to write " + quoted(target_) + ": the file is closed");
    // The data must be on disk before the file gets the target's name, or a power loss could leave
    // that name on an incomplete file. If the flush fails, the descriptor stays open for discard()
    // to close.
    if (::fsync(fd_) != 0) return os_failure("Failed to write " + quoted(target_));
    if (::close(fd_) != 0) {
        // The descriptor counts as gone even when close fails: on Linux it is already released,
        // and a second close could hit one that another thread has just opened.
        fd_ = -1;
        return os_failure("Failed to write " + quoted(target_));
    }
    fd_ = -1;
    return {};
}

namespace {

// Makes the new directory entry itself durable. Errors are ignored, as the target already has its
// new content by then.
void flush_folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

Status AtomicFileWriter::commit() {
    QV_TRY_VOID(flush_and_close());
    // On failure the flag stays false, so the destructor still removes the temporary file.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_failure("Failed to write " + quoted(target_));
    committed_ = true;
    flush_folder_of(target_);
    return {};
}

Result<Committed> AtomicFileWriter::commit_unless_present() {
    QV_TRY_VOID(flush_and_close());
    if (::link(temp_.c_str(), target_.c_str()) != 0) {
        // Saved at once, because the close and unlink in discard() may overwrite errno.
        const int error = errno;
        // File systems without hard links answer link with one of these codes.
        if (error == EPERM || error == EOPNOTSUPP) {
            discard();
            return Committed::no_hard_links;
        }
        if (error != EEXIST) return os_failure("Failed to write " + quoted(target_));
        discard();
        return Committed::target_present;
    }
    // The file has both names now; the temporary one goes (the destructor would do it too).
    discard();
    flush_folder_of(target_);
    return Committed::written;
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& target, std::size_t* unsettled,
                                         std::chrono::system_clock::time_point* settles_at) {
    // The results are reset first, so they are defined even when the sweep finds nothing.
    if (unsettled != nullptr) *unsettled = 0;
    if (settles_at != nullptr) *settles_at = {};
    const std::string prefix = temporary_prefix(target);
    std::size_t removed = 0;
    sweep_leftovers(
        target.parent_path(), LeftoverName{prefix, random_suffix_length}, LeftoverKind::file,
        [&](const Leftover& found) {
            // Removes by name relative to the open folder, so a folder renamed meanwhile does not
            // redirect it. A file that has already gone is not counted.
            if (::unlinkat(found.folder_fd, found.name.c_str(), 0) == 0) ++removed;
        },
        // Another installer's save in flight on the same folder: its rename is still to come.
        [&](const Leftover& found) {
            if (unsettled != nullptr) ++*unsettled;
            if (settles_at != nullptr) *settles_at = std::max(*settles_at, util::settles_at(found.st));
        });
    return removed;
}

namespace {

// The targets whose temporary files are to be swept again, each with its time, and the one
// thread that does it (started at the first need, never stopped: it holds nothing but paths and
// the process may leave at any moment).
struct LaterSweeps {
    // Guards the map and the running flag; the thread gives it up while waiting and while
    // sweeping.
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::filesystem::path, std::chrono::system_clock::time_point> due;
    bool running = false;
};

LaterSweeps& later_sweeps() {
    // Deliberately never freed: the detached thread may still use it while static objects are
    // destroyed at exit.
    static LaterSweeps* sweeps = new LaterSweeps;
    return *sweeps;
}

void sweep_when_due(LaterSweeps& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.due.empty()) {
            s.wake.wait(lock);
            continue;
        }
        auto next = std::min_element(s.due.begin(), s.due.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto now = std::chrono::system_clock::now();
        if (next->second > now) {
            // A new request wakes this early; the loop then picks the earliest time afresh.
            s.wake.wait_until(lock, next->second);
            continue;
        }
        const std::filesystem::path target = next->first;
        // Erased before unlocking, so a request for the same target that arrives during the sweep
        // makes its own entry and is not lost. The path was copied because erasing destroys the
        // key.
        s.due.erase(next);
        lock.unlock();
        std::size_t unsettled = 0;
        std::chrono::system_clock::time_point settles_at;
        const std::size_t removed = remove_stale_temporary_files(target, &unsettled, &settles_at);
        if (removed > 0)
            QV_INFO("removed {} temporary file(s) of interrupted saves of {} once they had settled", removed,
                    target.string());
        lock.lock();
        if (unsettled > 0) {
            auto& when = s.due[target];
            // Keeps a later time requested during the sweep. A fresh entry starts at the epoch, so
            // otherwise the settling time plus one second wins.
            when = std::max(when, settles_at + std::chrono::seconds(1));
        }
    }
}

}  // namespace

void sweep_temporary_files_again(const std::filesystem::path& target, std::chrono::system_clock::time_point when) {
    LaterSweeps& s = later_sweeps();
    std::lock_guard lock(s.mutex);
    auto& due = s.due[target];
    // Requests for one target merge into the latest time: with 10:00 pending, a request for 9:00
    // changes nothing.
    due = std::max(due, when);
    if (!s.running) {
        try {
            std::thread([&s] { sweep_when_due(s); }).detach();
            // Set only once the thread exists, so after a failed start the next request tries
            // again.
            s.running = true;
        } catch (const std::system_error& e) {
            QV_WARN("cannot sweep the temporary files of {} later: {}", target.string(), e.what());
            s.due.erase(target);
            return;
        }
    }
    s.wake.notify_all();
}

// An early return on a failed write destroys the writer, which removes the temporary file.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    auto writer = QV_TRY(AtomicFileWriter::create(target, mode));
    QV_TRY_VOID(writer.write(bytes));
    return writer.commit();
}

}  // namespace installer_commons::util
