#include "util/leftovers.h"

#include <chrono>

namespace installer_commons::util {

bool settled(const struct stat& st) {
    return std::chrono::system_clock::from_time_t(st.st_mtime) <= std::chrono::system_clock::now() - std::chrono::minutes(1);
}

}  // namespace installer_commons::util
