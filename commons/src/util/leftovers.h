#pragma once
// The rule of the start-up sweeps that remove what earlier runs left behind (the temporary files
// of interrupted saves, the agent sockets' folders, the ssh connection masters' folders): only
// what has been left alone long enough to be a left-over goes.
#include <sys/stat.h>

namespace installer_commons::util {

// Whether something a sweep found (its lstat) is unchanged for a minute. Anything newer may be
// another running installer's, still being written: a save in flight, an agent that is starting.
bool settled(const struct stat& st);

}  // namespace installer_commons::util
