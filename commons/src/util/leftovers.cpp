/*
 * Sorts the matching entries of a folder into settled and newer ones and hands each to a callback.
 * sweep_leftovers gathers the names, takes each one's lstat relative to the open folder, drops
 * those of another kind or owner, and lets the settling time choose the callback. The folder stays
 * open until the last callback has returned.
 */
#include "util/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace installer_commons::util {

std::chrono::system_clock::time_point settles_at(const struct stat& st) {
    return std::chrono::system_clock::from_time_t(st.st_mtime) + settle_time;
}

bool settled(const struct stat& st) { return settles_at(st) <= std::chrono::system_clock::now(); }

bool LeftoverName::matches(std::string_view name) const {
    // With prefix "tmp-" and a random length of 6, "tmp-aB3x9Z" matches, while "tmp-aB3x9" is too
    // short.
    if (name.size() != prefix.size() + random_length || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void sweep_leftovers(const std::filesystem::path& folder, const LeftoverName& name, LeftoverKind kind,
                     const std::function<void(const Leftover&)>& take,
                     const std::function<void(const Leftover&)>& too_recent) {
    const int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return;
    // From here on the stream owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed by hand.
    DIR* dir = ::fdopendir(folder_fd);
    if (dir == nullptr) {
        ::close(folder_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (name.matches(entry->d_name)) names.emplace_back(entry->d_name);
    for (const auto& found : names) {
        struct stat st;
        // An entry that vanished since the listing is skipped.
        if (::fstatat(folder_fd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool of_kind = kind == LeftoverKind::file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
        if (!of_kind || st.st_uid != ::geteuid()) continue;
        // Holds references to the loop's variables, so a callback must not keep it.
        const Leftover leftover{folder_fd, found, st};
        if (settled(st))
            take(leftover);
        else if (too_recent)
            too_recent(leftover);
    }
    ::closedir(dir);
}

}  // namespace installer_commons::util
