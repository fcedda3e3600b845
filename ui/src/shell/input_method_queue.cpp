#include "shell/input_method_queue.h"

#include <algorithm>
#include <limits>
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

ClickQueue::Place ClickQueue::came(Update update, bool page_composing, std::function<void()> send) {
    if (behind_ && update == Update::commit &&
        (commit_wanted_ || ((page_composing || commit_may_follow_) && waiting_.empty() && !press_handed_on_))) {
        commit_wanted_ = commit_may_follow_ = false;
    } else if (behind_) {
        if (update == Update::commit) waiting_.commit_coming();
        waiting_.came(std::numeric_limits<std::int64_t>::max(), UpdateQueue::Way::apart, std::move(send),
                      update == Update::clear);
        return Place::behind_click;
    }
    ended_uncommitted_ = update == Update::clear;
    return Place::now;
}

void ClickQueue::click_came(bool commit_due) {
    if (behind_) return;
    behind_ = true;
    commit_wanted_ = commit_due;
    commit_may_follow_ = ended_uncommitted_;
}

bool ClickQueue::clicks_taken() {
    if (!behind_) return false;
    behind_ = commit_wanted_ = commit_may_follow_ = press_handed_on_ = false;
    const bool any = !waiting_.empty();
    waiting_.flush();
    return any;
}

}  // namespace installer_ui::shell
