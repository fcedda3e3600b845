#pragma once
// The rule of the start-up sweeps that remove what earlier runs left behind (the temporary files
// of interrupted saves, the agent sockets' folders, the ssh connection masters' folders): only
// what has been left alone long enough to be a left-over goes.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace installer_commons::util {

// How long something must be left unchanged to count as a left-over.
inline constexpr std::chrono::minutes settle_time{1};

// Whether something a sweep found (its lstat) is unchanged for a minute. Anything newer may be
// another running installer's, still being written: a save in flight, an agent that is starting.
bool settled(const struct stat& st);

// When what `st` describes counts as settled.
std::chrono::system_clock::time_point settles_at(const struct stat& st);

// How a module names what it leaves in a shared folder: `prefix`, then `random_length` ASCII
// letters or digits. The module that makes the names gives the rule.
struct LeftoverName {
    std::string_view prefix;
    std::size_t random_length;
    bool matches(std::string_view name) const;
};

// The kind of entry a sweep looks for (a link is neither).
enum class LeftoverKind { file, folder };

// One entry that a sweep found: its name in the folder open as `folder_fd`, and its lstat.
struct Leftover {
    int folder_fd;
    const std::string& name;
    const struct stat& st;
};

// Goes through the entries of `folder` that `name` matches, of `kind`, that belong to this user:
// each one that has settled is handed to `take`, each newer one to `too_recent` (when given). The
// names are all listed first, then looked at one by one. Nothing when the folder does not open.
void sweep_leftovers(const std::filesystem::path& folder, const LeftoverName& name, LeftoverKind kind,
                     const std::function<void(const Leftover&)>& take,
                     const std::function<void(const Leftover&)>& too_recent = {});

}  // namespace installer_commons::util
