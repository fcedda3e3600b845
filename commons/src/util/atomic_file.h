#pragma once
// Writes a file atomically and, unless asked otherwise, owner-only: the text goes to a
// temporary file created with its final mode (0600) in the same folder, is flushed to disk,
// then renamed over the target and the folder flushed.
// Nothing reaches the target until commit(); a writer destroyed without commit() removes its
// temporary file, so a failed or interrupted write leaves the old file as it was.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace installer_commons::util {

// What AtomicFileWriter::commit_unless_present() did. no_hard_links: the folder's file system
// has no hard links (vfat, exFAT, CIFS, some FUSE file systems), so nothing was written.
enum class Committed { written, target_present, no_hard_links };

// The mode a file gets at creation: owner-only (0600), or the process's default (0666 less
// the umask) for files that hold nothing confidential.
enum class FileMode { owner_only, umask_default };

class AtomicFileWriter {
public:
    // Creates the temporary file beside `target`, with its final mode. Fails with the path in
    // the message.
    static Result<AtomicFileWriter> create(const std::filesystem::path& target, FileMode mode = FileMode::owner_only);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    Status write(std::string_view bytes);
    // Flushes, renames over the target, flushes the folder.
    Status commit();
    // Flushes, then gives the file the target's name only when nothing has that name yet (a
    // hard link: whoever comes first wins, and a reader never sees the file half written),
    // removes the temporary name and flushes the folder. target_present when another file
    // holds the name, no_hard_links when the file system cannot link: the temporary file is
    // gone and the target untouched either way.
    Result<Committed> commit_unless_present();

    const std::filesystem::path& temporary_path() const { return temp_; }

private:
    AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    void discard();
    Status flush_and_close();
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Removes the temporary files that writers for `target` left when their process ended before
// commit() (a kill, a crash): regular files of this user named as create() names them, in the
// target's folder, that have settled (util/leftovers.h; a newer one may be another process's
// save in flight). Returns how many were removed; `unsettled`, when given, receives how many such
// files were kept for being too recent, and `settles_at` when the last of them has settled.
std::size_t remove_stale_temporary_files(const std::filesystem::path& target, std::size_t* unsettled = nullptr,
                                         std::chrono::system_clock::time_point* settles_at = nullptr);

// Sweeps the temporary files of `target` again at `when` (remove_stale_temporary_files), and
// once more a minute after each sweep that still keeps some for being too recent, on a thread of
// the process's own that holds nothing but the paths: a process that writes nothing more (a
// window opened right after a kill) still removes the temporary files of the killed saves once
// they have settled, instead of keeping them for its whole session.
void sweep_temporary_files_again(const std::filesystem::path& target, std::chrono::system_clock::time_point when);

// Writes the whole text to `target` atomically, owner-only unless told otherwise.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             FileMode mode = FileMode::owner_only);

}  // namespace installer_commons::util
