/*
 * Holds input method updates as callbacks and runs them in arrival order, once the page has caught
 * up. UpdateQueue releases an update when the page's key count reaches its target. ClickQueue runs
 * a small state machine around a click, and parks what must wait in an UpdateQueue of its own
 * until the clicks are taken. An update that ClickQueue lets through is not sent by it: the caller
 * sends it.
 */
#include "shell/input_method_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace installer_ui::shell {

UpdateQueue::Sent UpdateQueue::came(std::int64_t target, Way way, std::function<void()> send, bool clears) {
    // Even a commit riding with its key queues behind earlier updates, or it would overtake them.
    // With a count of 3, target 5 waits until the page counts 5.
    if (waiting_.empty() && (way == Way::with_key || target <= page_count_)) {
        send();
        return Sent::now;
    }
    waiting_.push_back({target, std::move(send), clears});
    return Sent::later;
}

// Only clears at the back go: change, clear, clear leaves the change, which is still sent before
// the commit.
void UpdateQueue::commit_coming() {
    while (!waiting_.empty() && waiting_.back().clears) waiting_.pop_back();
}

void UpdateQueue::page_counted(std::int64_t count) {
    // A late, lower count never takes the known count back.
    page_count_ = std::max(page_count_, count);
    while (!waiting_.empty() && waiting_.front().target <= page_count_) send_front();
}

void UpdateQueue::flush() {
    while (!waiting_.empty()) send_front();
}


void UpdateQueue::send_front() {
    std::function<void()> send = std::move(waiting_.front().send);
    // Popped before the call, so a callback that re-enters the queue cannot send the same update
    // twice.
    waiting_.pop_front();
    send();
}

ClickQueue::Transition ClickQueue::step(State state, Event event) {
    using enum State;
    constexpr Place now = Place::now, behind = Place::behind_click;
    switch (event) {
    case Event::change:
    case Event::clear:
        // Behind a click, it waits; and a commit after it is no longer the old field's.
        if (state == free) return {free, now};
        return {state == awaiting_commit ? awaiting_commit_closed : state == awaiting_commit_closed ? state : held, behind};
    case Event::commit:
    case Event::commit_composing:
        switch (state) {
        case free: return {free, now};
        // The awaited commit, or the first of a composition ended right before the click.
        case awaiting_commit:
        case held_after_end: return {held_composing, now};
        case awaiting_commit_closed: return {held, now};
        case held_composing:
            // Commits pass while the page still has a composition open; the first one without it
            // waits, and so does every later one until the clicks are taken.
            if (event == Event::commit_composing) return {held_composing, now};
            return {held, behind};
        case held: return {held, behind};
        }
        break;
    case Event::click: return {state == free ? held_composing : state, now};
    case Event::click_awaiting_commit: return {state == free ? awaiting_commit : state, now};
    case Event::click_after_end: return {state == free ? held_after_end : state, now};
    case Event::press_handed_on:
        // The awaited commit can still pass once after the press, through awaiting_commit_closed.
        if (state == free || state == awaiting_commit_closed) return {state, now};
        return {state == awaiting_commit ? awaiting_commit_closed : held, now};
    case Event::clicks_taken: return {free, now};
    }
    return {state, now};
}

ClickQueue::Place ClickQueue::came(Update update, bool page_composing, std::function<void()> send) {
    const Event event = update == Update::change ? Event::change
                        : update == Update::clear ? Event::clear
                        : page_composing         ? Event::commit_composing
                                                 : Event::commit;
    const Transition t = step(state_, event);
    state_ = t.next;
    if (t.place == Place::behind_click) {
        if (update == Update::commit) waiting_.commit_coming();
        // No real count reaches this target, so only the flush in clicks_taken releases the
        // update.
        waiting_.came(std::numeric_limits<std::int64_t>::max(), UpdateQueue::Way::apart, std::move(send),
                      update == Update::clear);
        return Place::behind_click;
    }
    // Remembered for click_came: a clear just before the click lets one commit through after it.
    ended_uncommitted_ = update == Update::clear;
    return Place::now;
}

void ClickQueue::click_came(bool commit_due) {
    state_ = step(state_, commit_due           ? Event::click_awaiting_commit
                          : ended_uncommitted_ ? Event::click_after_end
                                               : Event::click)
                 .next;
}

bool ClickQueue::clicks_taken() {
    if (state_ == State::free) return false;
    state_ = step(state_, Event::clicks_taken).next;
    const bool any = !waiting_.empty();
    waiting_.flush();
    return any;
}

}  // namespace installer_ui::shell
