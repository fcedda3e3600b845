/*
 * Fills a buffer through repeated getrandom calls, since one call may give fewer bytes than asked
 * for or be interrupted by a signal.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>

namespace installer_commons::util {

bool fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace installer_commons::util
