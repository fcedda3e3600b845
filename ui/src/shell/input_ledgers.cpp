#include "shell/input_ledgers.h"

#include <algorithm>

namespace installer_ui::shell {

void Pace::took(std::int64_t us, std::int64_t limit_us) {
    if (us > limit_us) return;
    took_.push_back(std::max<std::int64_t>(us, 0));
    if (took_.size() > remembered) took_.pop_front();
}

std::int64_t Pace::limit_us(std::int64_t floor_us, std::int64_t ceiling_us) const {
    const std::int64_t longest = took_.empty() ? 0 : *std::ranges::max_element(took_);
    return std::clamp<std::int64_t>(2 * longest, floor_us, ceiling_us);
}

bool Pace::late(std::int64_t us, std::int64_t floor_us) const {
    const std::int64_t quickest = took_.empty() ? 0 : *std::ranges::min_element(took_);
    return us > std::max(floor_us, 4 * quickest);
}

std::int64_t KeyLedger::needed(std::int64_t page_count) const {
    return sent_ - base_ + std::clamp<std::int64_t>(page_count - late_from_, 0, late_);
}

bool Progress::stalled(bool moved, std::int64_t now_us, std::int64_t stall_limit_us, bool busy,
                       std::int64_t busy_limit_us) {
    if (moved) {
        last_progress_us_ = last_moved_us_ = now_us;
        return false;
    }
    if (busy) {
        // Past its limit, a busy page is no longer waited for.
        if (now_us - last_moved_us_ >= busy_limit_us) return true;
        last_progress_us_ = now_us;
        return false;
    }
    return now_us - last_progress_us_ >= stall_limit_us;
}

bool KeyLedger::page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t stall_limit_us, bool busy,
                              std::int64_t busy_limit_us, std::int64_t events) {
    std::int64_t late = std::clamp<std::int64_t>(page_count - late_from_, 0, late_);
    const bool events_moved = events >= 0 && events != last_events_;
    if (events >= 0) last_events_ = events;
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
    const bool moved = page_count != last_answer_ || events_moved;
    last_answer_ = page_count;
    if (!progress_.stalled(moved, now_us, stall_limit_us, busy, busy_limit_us)) return false;
    // The keys it lacks are written off.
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

namespace {

// Keys typed lately whose put-back copy may still come, at most: an input method puts a key back
// within moments.
constexpr std::size_t keys_typed_remembered = 256;
// Keys an input method may still put back, at most.
constexpr std::size_t copies_remembered = 256;

// The state bits of a key that an input method may add to its put-back copy.
constexpr std::uint32_t input_method_bits = ~CopyLedger::modifier_bits;

template <typename T>
void remember(std::deque<T>& seen, const T& item, std::size_t limit) {
    seen.push_back(item);
    if (seen.size() > limit) seen.pop_front();
}

}  // namespace

bool CopyLedger::same_key(const Key& a, const Key& b) {
    return a.kind == b.kind && a.time == b.time && a.code == b.code &&
           (a.state & ~input_method_bits) == (b.state & ~input_method_bits);
}

CopyLedger::Pass CopyLedger::pass_of(const Key& key) const {
    for (auto it = typed_.rbegin(); it != typed_.rend(); ++it)
        if (same_key(*it, key) && (key.state & input_method_bits & ~it->state) != 0) return Pass::input_method_copy;
    return Pass::typed;
}

void CopyLedger::typed(const Key& key) { remember(typed_, key, keys_typed_remembered); }

void CopyLedger::handed_on(const Key& key, bool reached_view, std::int64_t now_us) {
    if (!reached_view || puts_keys_back_) remember(awaited_, HandedOn{key, now_us}, copies_remembered);
}

bool CopyLedger::copy_came(const Key& copy, std::int64_t now_us) {
    puts_keys_back_ = true;
    return answered_through(std::find_if(awaited_.begin(), awaited_.end(),
                                         [&](const HandedOn& k) { return same_key(k.key, copy); }),
                            now_us);
}

bool CopyLedger::kept(std::int64_t now_us) {
    return answered_through(std::find_if(awaited_.begin(), awaited_.end(),
                                         [](const HandedOn& k) { return k.key.kind == Key::Kind::press; }),
                            now_us);
}

bool CopyLedger::answered_through(std::deque<HandedOn>::iterator last, std::int64_t now_us) {
    if (last == awaited_.end()) return false;
    // The answer to the key it answered last took this long; the keys it kept before it, longer.
    pace_.took(now_us - last->handed_us, limit_ceiling_us);
    awaited_.erase(awaited_.begin(), last + 1);
    return awaited_.empty();
}

void CopyLedger::forget_stale(std::int64_t now_us, std::int64_t limit_us) {
    while (!awaited_.empty() && now_us - awaited_.front().handed_us > limit_us) awaited_.pop_front();
}

void CommitLedger::key_pressed(bool commit) {
    ++presses_typed_;
    if (commit) commit_asked_ = true;
}

}  // namespace installer_ui::shell
