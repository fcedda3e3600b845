#pragma once
// The counts behind the click hold (see input_order.h), apart from the toolkit: the key releases
// the window handed on against the page's count of its keyups, the button presses against its
// mousedowns, the keys an input method has against the copies it put back, and what the
// operator asked of the input method against what it answered; and how long the page and the input
// method have lately taken to answer, which the limits of the waits for them follow.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace installer_ui::shell {

// How long the page, or the input method, took lately to answer what the window handed it or asked
// of it. A machine busy with other work slows both down many times over; a wait whose limit
// follows what they were seen to take waits for one that is only slow, and still ends for one
// that answers nothing.
class Pace {
public:
    // An answer that took `us`. One later than `limit_us`, what the window waits for an answer
    // at all, is a stall (a page or an input method that did not run for a while), not its pace,
    // and is not counted: the limits grow with a page that slows down, not with one that stopped.
    void took(std::int64_t us, std::int64_t limit_us);
    // Twice the longest of the last answers, `floor_us` at least and `ceiling_us` at most.
    std::int64_t limit_us(std::int64_t floor_us, std::int64_t ceiling_us) const;
    // An answer that takes `us` is late: longer than `floor_us`, and than four times the quickest
    // of the last answers (what an answer takes now when nothing holds it up).
    bool late(std::int64_t us, std::int64_t floor_us) const;

private:
    static constexpr std::size_t remembered = 8;
    std::deque<std::int64_t> took_;
};

// Whether a page that is waited for still takes the operator's input, from its answers to the
// window's looks: a page that takes input, however slowly, or that answers late (its main thread
// busy, with a key's handler or a layout) is waited for; one that answers at its usual pace and
// has taken nothing for the stall's limit has stalled (what it is waited for does not reach it).
class Progress {
public:
    // The wait starts at `now_us`.
    void start(std::int64_t now_us) { last_progress_us_ = last_moved_us_ = now_us; }
    // The page answered a look at `now_us`: `moved` when it took input since its last answer,
    // `busy` when the answer came late. True when it has stalled: it took nothing for
    // `stall_limit_us` since it last took input or was seen busy, or, busy all along, for
    // `busy_limit_us` since it last took input.
    bool stalled(bool moved, std::int64_t now_us, std::int64_t stall_limit_us, bool busy, std::int64_t busy_limit_us);
    // When it last took input or was seen busy: the stall's limit counts from that.
    std::int64_t last_progress_us() const { return last_progress_us_; }

private:
    std::int64_t last_moved_us_ = 0;
    std::int64_t last_progress_us_ = 0;
};

// The key releases handed on against the page's count of its keyups.
class KeyLedger {
public:
    enum class Verdict { pass, hold };
    // A key release handed on to the web view.
    void key_sent() { ++sent_; }
    // A button press: held unless the page is known to have taken every key sent.
    Verdict button_pressed() const { return sent_ == confirmed_ ? Verdict::pass : Verdict::hold; }
    // A hold starts at `now_us`: the page's count has not moved since then.
    void hold_started(std::int64_t now_us) { progress_.start(now_us); }
    // The page's count of the keys it has taken, answered at `now_us`, with `events`, its count
    // of every key and composition event it has taken (-1: not told). True when the hold ends:
    // the page has taken every key sent, or no input at all for `stall_limit_us` (the keys it
    // lacks are written off, so that later clicks are not held for them until more keys are
    // sent). A page whose events move takes input, however slowly, also where its keyups do not
    // come yet (a key's text the input method hands on apart, which the page takes as a
    // composition of its own, after keys typed later). `busy`: the page answered late, its main
    // thread busy (a key's handler, a layout): it runs, so the time since its last key is no
    // stall until it reaches `busy_limit_us`.
    bool page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t stall_limit_us, bool busy = false,
                       std::int64_t busy_limit_us = 0, std::int64_t events = -1);
    // The page answered nothing for the window's own limit (its main thread does not run): the
    // hold ends, and the keys it lacked at its last answer are written off, to be counted as
    // late when they come.
    void write_off();
    // The page's count at which the hold ends (the keys written off at the last stall counted
    // as late, when they come, before the keys sent after them).
    std::int64_t target() const { return sent_ - base_ + late_; }
    // Keys the page is still to take when its count is `page_count`.
    std::int64_t untaken(std::int64_t page_count) const { return needed(page_count) - page_count; }
    std::int64_t last_progress_us() const { return progress_.last_progress_us(); }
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
    // The page's count of events at its last answer that told it (-1: none did).
    std::int64_t last_events_ = -1;
    Progress progress_;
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

// The keys handed on that an input method may still put back, and how a key passes: as typed, or
// as the input method's copy of a key typed before.
class CopyLedger {
public:
    // A key as the display gave it. An input method's put-back copy has the same kind, time and
    // code, and the same state apart from the bits that input methods mark theirs with.
    struct Key {
        enum class Kind { press, release } kind;
        std::uint32_t time;
        std::uint16_t code;
        std::uint32_t state;
    };
    // The state bits an input method does not add to its copy: the toolkit's modifiers and the
    // keyboard group (input_order.cpp checks them against the toolkit's own).
    static constexpr std::uint32_t modifier_bits = 0x5c001fffu | (3u << 13);
    // A key as typed, or an input method's copy of one typed before. (WebKit's hand-back of a
    // key the page did not handle does not come to the gate: WebKit gives it to the toolkit.)
    enum class Pass { typed, input_method_copy };

    // How `key` passes, after the keys typed (and handed on) lately: the same key with state
    // bits added that input methods mark theirs with is a copy; the same key as typed is typed
    // again (in the same millisecond, or from a source that gives every key one time).
    Pass pass_of(const Key& key) const;
    // A key handed on as typed (before the toolkit has it: an input method may mark the event
    // while the toolkit dispatches it).
    void typed(const Key& key);
    // The toolkit had the typed `key` at `now_us`; `reached_view` when it reached the web view.
    // The input method has the key when its key snooper took it before the web view, or, once
    // it is seen to put keys back, always (it lets keys through before it is done with them
    // and puts back each one it does not keep): until it answers, the key is not the page's.
    void handed_on(const Key& key, bool reached_view, std::int64_t now_us);
    // The input method put back `copy` at `now_us`: the keys before it that it has not put back,
    // it kept (it answers the keys in the order they came). True when that answered the last key
    // it had.
    bool copy_came(const Key& copy, std::int64_t now_us);
    // The input method kept the oldest press it has (it changed or committed its composition) at
    // `now_us`. True when that answered the last key it had.
    bool kept(std::int64_t now_us);
    // How long the input method took lately from a key handed on to its answer.
    const Pace& pace() const { return pace_; }
    // How long a click waits at most for the input method to put back the keys it has (from the
    // click, or from the last key it put back since): what it took lately allows, within bounds.
    // An answer later than the ceiling is the input method's stall, not its pace.
    std::int64_t limit_us() const { return pace_.limit_us(600'000, limit_ceiling_us); }
    static constexpr std::int64_t limit_ceiling_us = 3'000'000;
    // A key the input method kept, with none after it to tell, is not waited for again: the
    // keys handed on more than `limit_us` before `now_us` are forgotten. Aged from when a key
    // was handed on: a key held long is handed on long after it was typed.
    void forget_stale(std::int64_t now_us, std::int64_t limit_us);
    // The input method has keys it has not put back (nor kept).
    bool awaited() const { return !awaited_.empty(); }
    std::size_t awaited_count() const { return awaited_.size(); }
    // Every key it has is written off (its wait ran out, or a new document came in).
    void write_off() { awaited_.clear(); }

    // Two passes of one key: all but the input methods' own state bits alike.
    static bool same_key(const Key& a, const Key& b);

private:
    struct HandedOn {
        Key key;
        std::int64_t handed_us;
    };
    // Answers the keys up to `last` (none when it is the end), and so every key before it, at `now_us`.
    bool answered_through(std::deque<HandedOn>::iterator last, std::int64_t now_us);

    // The keys typed and handed on lately, each once, the oldest first.
    std::deque<Key> typed_;
    // Whether the input method was seen to put keys back; and the keys it has and has not put
    // back (nor kept) yet, the oldest first.
    bool puts_keys_back_ = false;
    std::deque<HandedOn> awaited_;
    Pace pace_;
};

// What the operator asked of the input method against what it answered: whether a click must
// wait for it before it takes an open composition away from its field.
class CommitLedger {
public:
    // A key press handed on; `commit` for one that asks for a commit (Return).
    void key_pressed(bool commit);
    // A click comes; `composing` when the input method holds a composition that is not
    // committed yet. A commit key typed with nothing to commit asks for nothing any more.
    void click(bool composing) {
        if (!composing) no_commit_asked();
    }
    // A composition is open and the operator has asked the input method for something it has
    // not answered yet: a commit, or a key typed after its last change of the composition.
    // Otherwise a click need not wait for it: the click ends the composition.
    bool due(bool composing) const { return (commit_asked_ || presses_typed_ > presses_answered_) && composing; }
    // The input method answered (changed or ended its composition): a change of the composition
    // answers every key typed before it.
    void answered() { presses_answered_ = presses_typed_; }
    // No commit is asked any more: the input method committed, nothing was there to commit, or
    // a new document came in.
    void no_commit_asked() { commit_asked_ = false; }
    // A commit key was typed since the input method last committed: a click waits for the commit.
    bool commit_asked() const { return commit_asked_; }
    // The click's wait ran out: what was asked is written off, and not waited for again.
    void write_off() {
        answered();
        no_commit_asked();
    }

private:
    std::int64_t presses_typed_ = 0;
    // `presses_typed_` when the input method last answered.
    std::int64_t presses_answered_ = 0;
    // A commit key was typed since the input method last committed.
    bool commit_asked_ = false;
};

}  // namespace installer_ui::shell
