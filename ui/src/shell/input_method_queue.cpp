#include "shell/input_method_queue.h"

#include <algorithm>
#include <utility>

namespace installer_ui::shell {

UpdateQueue::Sent UpdateQueue::came(std::int64_t target, Way way, std::function<void()> send, bool clears) {
    if (waiting_.empty() && (way == Way::with_key || target <= page_count_)) {
        send();
        return Sent::now;
    }
    waiting_.push_back({target, std::move(send), clears});
    return Sent::later;
}

void UpdateQueue::commit_coming() {
    while (!waiting_.empty() && waiting_.back().clears) waiting_.pop_back();
}

void UpdateQueue::page_counted(std::int64_t count) {
    page_count_ = std::max(page_count_, count);
    while (!waiting_.empty() && waiting_.front().target <= page_count_) send_front();
}

void UpdateQueue::flush() {
    while (!waiting_.empty()) send_front();
}


void UpdateQueue::send_front() {
    std::function<void()> send = std::move(waiting_.front().send);
    waiting_.pop_front();
    send();
}

}  // namespace installer_ui::shell
