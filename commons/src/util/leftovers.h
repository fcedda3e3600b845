#pragma once
// The rule of the start-up sweeps that remove what earlier runs left behind (the temporary files
// of interrupted saves, the agent sockets' folders, the ssh connection masters' folders): only
// what has been left alone long enough to be a left-over goes.
#include <sys/stat.h>

#include <chrono>

namespace installer_commons::util {

// How long something must be left unchanged to count as a left-over.
inline constexpr std::chrono::minutes settle_time{1};

// Whether something a sweep found (its lstat) is unchanged for a minute. Anything newer may be
// another running installer's, still being written: a save in flight, an agent that is starting.
bool settled(const struct stat& st);

// When what `st` describes counts as settled.
std::chrono::system_clock::time_point settles_at(const struct stat& st);

}  // namespace installer_commons::util
