#include "shell/main_loop.h"

#include <deque>
#include <mutex>

#include <glib.h>

namespace installer_ui::shell {
namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;

gboolean drain(gpointer) {
    while (true) {
        std::function<void()> fn;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty()) return G_SOURCE_REMOVE;
            fn = std::move(queue.front());
            queue.pop_front();
        }
        fn();
    }
}

}  // namespace

void dispatch(std::function<void()> fn) {
    bool wake;
    {
        std::lock_guard lock(queue_mutex);
        wake = queue.empty();
        queue.push_back(std::move(fn));
    }
    // One idle source drains everything queued until then; a new one is added only when the
    // queue was empty, so order is kept without a source per function.
    if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace installer_ui::shell
