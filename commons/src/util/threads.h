#pragma once
// Work on a thread of its own, for the places that run blocking calls side by side. The system
// may have no thread to give (a process or user limit reached): that is an error value for the
// caller's step, not an exception that ends the process.
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace installer_commons::util {

namespace detail {
// Whether this start is to fail as if the system had no thread to give (set by tests).
bool injected_thread_start_failure();
}  // namespace detail

// std::async(std::launch::async, job), or "could not start a thread: " and the system's reason.
template <typename F>
Result<std::future<std::invoke_result_t<std::decay_t<F>>>> start_async(F&& job) {
    try {
        if (detail::injected_thread_start_failure())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::async(std::launch::async, std::forward<F>(job));
    } catch (const std::system_error& e) {
        return fail("could not start a thread: " + e.code().message());
    }
}

// For tests: after `successes` further calls of start_async() that start their thread, the next
// one fails as the system's refusal would (once); a negative count turns that off.
void fail_thread_start_after(int successes);

}  // namespace installer_commons::util
