#include "util/leftovers.h"

#include <chrono>

namespace installer_commons::util {

std::chrono::system_clock::time_point settles_at(const struct stat& st) {
    return std::chrono::system_clock::from_time_t(st.st_mtime) + settle_time;
}

bool settled(const struct stat& st) { return settles_at(st) <= std::chrono::system_clock::now(); }

}  // namespace installer_commons::util
