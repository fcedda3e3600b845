#include "util/threads.h"

#include <atomic>

namespace installer_commons::util {
namespace {

// 0: no failure to inject; n > 0: the n-th start from now fails.
std::atomic<int> countdown{0};

}  // namespace

namespace detail {

bool injected_thread_start_failure() {
    int left = countdown.load();
    while (left > 0)
        if (countdown.compare_exchange_weak(left, left - 1)) return left == 1;
    return false;
}

}  // namespace detail

void fail_thread_start_after(int successes) { countdown.store(successes < 0 ? 0 : successes + 1); }

}  // namespace installer_commons::util
