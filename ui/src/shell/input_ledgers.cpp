#include "shell/input_ledgers.h"

#include <algorithm>

namespace installer_ui::shell {

std::int64_t KeyLedger::needed(std::int64_t page_count) const {
    return sent_ - base_ + std::clamp<std::int64_t>(page_count - late_from_, 0, late_);
}

bool KeyLedger::page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t stall_limit_us) {
    std::int64_t late = std::clamp<std::int64_t>(page_count - late_from_, 0, late_);
    if (page_count >= needed(page_count)) {
        // The page also counts keys the window never handed on (none are known, but a count
        // that runs ahead must not make later clicks pass early or wait for ever).
        base_ = sent_ - page_count;
        late_ -= late;
        late_from_ = page_count;
        confirmed_ = sent_;
        last_answer_ = page_count;
        return true;
    }
    if (page_count != last_answer_) {
        last_answer_ = page_count;
        last_progress_us_ = now_us;
        return false;
    }
    if (now_us - last_progress_us_ < stall_limit_us) return false;
    write_off_at(page_count);
    return true;
}

void KeyLedger::write_off() { write_off_at(std::max<std::int64_t>(last_answer_, 0)); }

void KeyLedger::write_off_at(std::int64_t page_count) {
    // The keys it lacks beyond those written off before may yet come late; the ones written off
    // before that it counts as late here were in truth the keys sent since (it has not taken
    // them for a whole limit either).
    late_ = std::max<std::int64_t>(0, sent_ - base_ - page_count);
    late_from_ = page_count;
    base_ = sent_ - page_count;
    confirmed_ = sent_;
    last_answer_ = page_count;
}

bool PressLedger::page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t credit_us) {
    // The page's mousedowns come in the order the presses were handed on, so a count beyond
    // the last limit's is the late presses' first.
    std::int64_t late = std::clamp<std::int64_t>(page_count - late_from_, 0, late_);
    bool all = page_count >= asked_ - base_ + late;
    if (all) {
        late_ -= late;
    } else {
        // Every press the page lacks now may come late. Once the credit is old, the ones written
        // off before that it counts as late here are taken for the presses handed on since
        // instead (it has not had them for a whole limit either), so that a press the page never
        // gets holds the keys after later clicks for a while at most.
        bool fresh = late_ > 0 && now_us - late_since_us_ < credit_us;
        std::int64_t lacking = std::max<std::int64_t>(0, asked_ - base_ + (fresh ? late : 0) - page_count);
        if (!fresh) late_since_us_ = now_us;
        late_ = lacking;
    }
    late_from_ = page_count;
    base_ = asked_ - page_count;
    last_count_ = page_count;
    return all;
}

}  // namespace installer_ui::shell
