#pragma once
// The counts behind the click hold (see input_order.h), apart from the toolkit: the key releases
// the window handed on against the page's count of its keyups, and the button presses against
// its mousedowns.
#include <cstdint>

namespace installer_ui::shell {

// The key releases handed on against the page's count of its keyups.
class KeyLedger {
public:
    enum class Verdict { pass, hold };
    // A key release handed on to the web view.
    void key_sent() { ++sent_; }
    // A button press: held unless the page is known to have taken every key sent.
    Verdict button_pressed() const { return sent_ == confirmed_ ? Verdict::pass : Verdict::hold; }
    // A hold starts at `now_us`: the page's count has not moved since then.
    void hold_started(std::int64_t now_us) { last_progress_us_ = now_us; }
    // The page's count of the keys it has taken, answered at `now_us`. True when the hold ends:
    // the page has taken every key sent, or none for `stall_limit_us` (the keys it lacks are
    // written off, so that later clicks are not held for them until more keys are sent).
    bool page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t stall_limit_us);
    // The page answered nothing for the window's own limit (its main thread does not run): the
    // hold ends, and the keys it lacked at its last answer are written off, to be counted as
    // late when they come.
    void write_off();
    // The page's count at which the hold ends (the keys written off at the last stall counted
    // as late, when they come, before the keys sent after them).
    std::int64_t target() const { return sent_ - base_ + late_; }
    // Keys the page is still to take when its count is `page_count`.
    std::int64_t untaken(std::int64_t page_count) const { return needed(page_count) - page_count; }
    std::int64_t last_progress_us() const { return last_progress_us_; }
    // A new document counts from zero.
    void reset() { *this = KeyLedger(); }

private:
    // The page's count at which it has taken every key sent, when its count is `page_count`:
    // keys reach the page in the order they were sent, so a count beyond the last stall is the
    // written-off keys' first.
    std::int64_t needed(std::int64_t page_count) const;
    // Every key the page lacks when its count is `page_count` is written off.
    void write_off_at(std::int64_t page_count);

    std::int64_t sent_ = 0;
    std::int64_t confirmed_ = 0;  // `sent_` when the page was last seen to have taken them all
    // The page's count once it has taken every key sent is `sent_ - base_`: keys it never got
    // (written off at a stall) and keys it counts that the window never sent (negative) apart.
    std::int64_t base_ = 0;
    // Keys written off at the last stall that may only have been late, and the page's count then.
    // Taken for late by the next hold only: when that hold stalls too, its keys were the new ones.
    std::int64_t late_ = 0;
    std::int64_t late_from_ = 0;
    std::int64_t last_answer_ = -1;
    std::int64_t last_progress_us_ = 0;
};

// The presses handed on against the page's count of its mousedowns, apart from the toolkit.
class PressLedger {
public:
    // A button press handed on to the web view.
    void press_sent() { ++sent_; }
    // The page is asked for its count once it reaches `target()`, or as it is at the limit.
    void asked() { asked_ = sent_; }
    // Presses were handed on since the page was last asked.
    bool sent_since_asked() const { return sent_ > asked_; }
    // The page's count once it has had every press handed on (the presses written off at the
    // last limit counted as late, when they come, before the presses handed on after them).
    std::int64_t target() const { return sent_ - base_ + late_; }
    // The page's count, answered at `now_us` for the presses handed on when it was asked. True
    // when it has had them all; otherwise the limit passed and the presses it lacks are written
    // off (a press the page never gets, on a disabled control say), to be credited if it counts
    // them later. A page that is this far behind may miss the limit again before the late ones
    // come: the credit is kept across write-offs for `credit_us` from the first.
    bool page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t credit_us);
    // The page answered nothing by the window's own limit (its main thread does not run): the
    // presses asked about are written off at its last count, as at the page's own limit.
    void write_off(std::int64_t now_us, std::int64_t credit_us) { page_answered(last_count_, now_us, credit_us); }

private:
    std::int64_t sent_ = 0;
    std::int64_t asked_ = 0;  // `sent_` when the page was last asked
    // The page's count once it has had every press handed on is `sent_ - base_`: presses it
    // lacks (written off) and presses it counts that the window never handed on (negative) apart.
    std::int64_t base_ = 0;
    // Presses written off at the last limit that may only have been late, and the page's count then.
    std::int64_t late_ = 0;
    std::int64_t late_from_ = 0;
    std::int64_t late_since_us_ = 0;  // when the oldest of them was written off
    std::int64_t last_count_ = 0;     // the page's count at its last answer
};

}  // namespace installer_ui::shell
