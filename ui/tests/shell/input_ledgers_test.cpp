// The window's count of the keys it handed to the page against the page's own count: when a click
// is held and when the hold ends; and the input method's part: its put-back copies of keys, and
// what it was asked. (The hold in the window is tested in window_test.cpp.)
#include "shell/input_ledgers.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using installer_ui::shell::KeyLedger;
using Verdict = KeyLedger::Verdict;
// Microseconds, so one second. The rows write their times as multiples of it, so that limit - 1
// and limit stand on the two sides of the edge where a stall begins.
constexpr std::int64_t limit = 1'000'000;

// One step of a ledger's life: keys handed on, a button press, the page's answer at a time, or
// the window's own limit passing without an answer (silent).
struct Step {
    // The kind comes first and the other fields have defaults, so a row names only what its step
    // reads: {Step::keys, 4} sends four keys. The rows fill the fields by position, so a new field
    // belongs at the end, or the existing rows change their meaning.
    enum Kind { keys, press, answer, silent } kind;
    // For keys this is an increment, for an answer the page's total since the ledger began. After
    // 5 keys and then 2 more, a page that has them all answers 7, not 2.
    std::int64_t n = 0;        // keys sent, or the page's count
    // Time passes only as the rows say. The runner starts its holds at 0, so an answer's time also
    // counts from the press.
    std::int64_t at_us = 0;    // when the page answered
    // Read only for press and answer; a wrong value in a keys or silent step goes unnoticed.
    bool expected = false;     // press: held; answer: the hold ends
    bool busy = false;         // answer: it came late, the page busy
    // A second sign of life beside n: a row can let this move while n stands still, and the stall
    // then counts from the last move of either.
    std::int64_t events = -1;  // answer: the page's count of key and composition events (-1: not told)
};
// Six seconds, the longer patience for an answer marked busy. With the count last moved at 0, a
// busy answer at busy_limit - 1 still holds the click and one at busy_limit lets it go.
constexpr std::int64_t busy_limit = 6 * limit;

// Used by the first test only; the later tests declare a Case of their own, which hides this one
// inside them.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The rows pin two opposite dangers: a click that overtakes its own keys, and a click held for
// keys that never come. The way out of the second is the write-off, which ends the hold but keeps
// the missing keys in mind, since the page may still take them and its count would then rise for
// old keys rather than new ones.
TEST(KeyLedger, HoldsAClickUntilThePageHasTakenTheKeysOrTakesNoMore) {
    // Of 10 keys the page takes 7 and 3 are written off. Two more make 12 sent, so counts of 10
    // and 11 may be the old keys and hold the next click; 12 frees it. If the 3 never come, the
    // count stops at 9, one more stall ends the hold, and after another 2 keys an answer of 11 is
    // enough. A page that counts 5 for 2 keys sent moves the base up: after 2 more keys, 6 still
    // holds and 7 frees.
    const std::vector<Case> cases{
        {"no key typed: a click passes", {{Step::press, 0, 0, false}}},
        {"keys taken at the first answer",
         {{Step::keys, 4}, {Step::press, 0, 0, true}, {Step::answer, 4, 0, true}, {Step::press, 0, 0, false}}},
        {"keys taken one by one: no stall while the count moves",
         {{Step::keys, 6},
          {Step::press, 0, 0, true},
          {Step::answer, 1, 0, false},
          {Step::answer, 2, 900'000, false},
          {Step::answer, 3, 1'800'000, false},
          {Step::answer, 5, 2'700'000, false},
          {Step::answer, 6, 3'600'000, true}}},
        {"the count stands still for the limit: the click goes on",
         {{Step::keys, 5},
          {Step::press, 0, 0, true},
          {Step::answer, 3, 0, false},
          {Step::answer, 3, limit - 1, false},
          {Step::answer, 3, limit, true},
          {Step::press, 0, 0, false}}},
        {"keys written off at a stall and never taken cost a later click one stall at most",
         {{Step::keys, 5},
          {Step::press, 0, 0, true},
          {Step::answer, 3, 0, false},
          {Step::answer, 3, limit, true},
          {Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 5, 0, false},
          {Step::answer, 5, limit, true},
          {Step::press, 0, 0, false}}},
        {"keys written off at a stall that the page takes later do not let the next click pass its own keys",
         {{Step::keys, 10},
          {Step::press, 0, 0, true},
          {Step::answer, 7, 0, false},
          {Step::answer, 7, limit, true},
          {Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 10, 0, false},
          {Step::answer, 11, 10, false},
          {Step::answer, 12, 20, true},
          {Step::press, 0, 0, false}}},
        {"keys written off at a stall that never come hold the next click one stall at most, and no click after it",
         {{Step::keys, 10},
          {Step::press, 0, 0, true},
          {Step::answer, 7, 0, false},
          {Step::answer, 7, limit, true},
          {Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 9, 2 * limit, false},
          {Step::answer, 9, 3 * limit, true},
          {Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 11, 3 * limit, true},
          {Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 13, 3 * limit, true},
          {Step::press, 0, 0, false}}},
        {"a page that answers nothing: the keys it lacked at its last answer are written off, and taken as late",
         {{Step::keys, 5},
          {Step::press, 0, 0, true},
          {Step::answer, 2, 0, false},
          {Step::silent},
          {Step::press, 0, 0, false},
          {Step::keys, 1},
          {Step::press, 0, 0, true},
          {Step::answer, 5, 0, false},
          {Step::answer, 6, 0, true}}},
        {"a page that never answered: every key is written off",
         {{Step::keys, 3}, {Step::press, 0, 0, true}, {Step::silent}, {Step::press, 0, 0, false},
          {Step::keys, 1}, {Step::press, 0, 0, true}, {Step::answer, 4, 0, true}}},
        {"a page that answers late is busy, not stalled: the stall counts from its last late answer",
         {{Step::keys, 3},
          {Step::press, 0, 0, true},
          {Step::answer, 0, limit + 400'000, false, true},
          {Step::answer, 0, 2 * limit, false},
          {Step::answer, 1, 3 * limit, false, true},
          {Step::answer, 1, 4 * limit + 500'000, false, true},
          {Step::answer, 1, 5 * limit + 500'000, true},
          {Step::press, 0, 0, false}}},
        {"a page whose events move takes input, however slowly, while its keyups stand still: no stall until none moves",
         {{Step::keys, 3},
          {Step::press, 0, 0, true},
          {Step::answer, 1, 0, false, false, 10},
          {Step::answer, 1, limit, false, false, 12},
          {Step::answer, 1, 2 * limit, false, false, 15},
          {Step::answer, 1, 3 * limit - 1, false, false, 15},
          {Step::answer, 1, 3 * limit, true, false, 15},
          {Step::press, 0, 0, false}}},
        {"events that move while the page is busy are no stall past the busy limit either",
         {{Step::keys, 3},
          {Step::press, 0, 0, true},
          {Step::answer, 1, 0, false, false, 10},
          {Step::answer, 1, busy_limit, false, true, 11},
          {Step::answer, 1, 2 * busy_limit - 1, false, true, 11},
          {Step::answer, 1, 2 * busy_limit, true, true, 11}}},
        {"a busy page that takes no key is written off at the busy limit from its last key",
         {{Step::keys, 3},
          {Step::press, 0, 0, true},
          {Step::answer, 1, 0, false},
          {Step::answer, 1, busy_limit - 1, false, true},
          {Step::answer, 1, busy_limit, true, true},
          {Step::press, 0, 0, false}}},
        {"a page that counts more than it was sent does not make later clicks pass early",
         {{Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 5, 0, true},
          {Step::keys, 2},
          {Step::press, 0, 0, true},
          {Step::answer, 6, 0, false},
          {Step::answer, 7, 0, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ledger for each row, since counts and write-offs carry over from step to step and
        // would spoil the next row.
        KeyLedger ledger;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The same check runs for many steps of a row, so a failure needs the step's index
            // beside the row's name to be found.
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.kind) {
            case Step::keys:
                // The ledger hears of keys one at a time, so n keys are n calls.
                for (std::int64_t k = 0; k < s.n; ++k) ledger.key_sent();
                break;
            case Step::press: {
                // Only hold against not hold is compared; any other verdict counts as letting the
                // click pass.
                bool held = ledger.button_pressed() == Verdict::hold;
                EXPECT_EQ(held, s.expected);
                // The ledger's own verdict decides this, not the row's expectation, so a hold is
                // started only when the ledger asked for one. The 0 is the moment a stall is
                // measured from until an answer shows progress.
                if (held) ledger.hold_started(0);
                break;
            }
            case Step::answer:
                // The result is whether the hold ends. In the late page's row the last late answer
                // comes at 4.5 s, so an answer in good time with the same count ends the hold at
                // 5.5 s, one limit later.
                EXPECT_EQ(ledger.page_answered(s.n, s.at_us, limit, s.busy, busy_limit, s.events), s.expected);
                break;
            case Step::silent:
                // It returns nothing to check; the steps after it show the effect. With 5 keys
                // sent and 2 counted, a press then passes, and after one more key an answer of 5
                // still holds while 6 frees.
                ledger.write_off();
                break;
            }
        }
    }
}

// How long the page or the input method took lately: the limit that follows it, and whether an
// answer is late.
TEST(Pace, FollowsTheLongestOfTheLastAnswersAndTellsALateOne) {
    using installer_ui::shell::Pace;
    // 300 ms and 3 s. The ceiling serves twice: it caps the limit worked out, and it is the wait's
    // limit beyond which an answer is left out.
    constexpr std::int64_t floor = 300'000, ceiling = 3'000'000;
    struct Case {
        const char* name;
        // Oldest first; the order matters in the rows about what is forgotten.
        std::vector<std::int64_t> took;
        std::int64_t limit;
        std::int64_t answer;  // an answer that takes this long, ...
        // Late means strictly longer than the larger of 150 ms and four times the quickest answer
        // kept. With 200'000 the quickest, 800'000 is in time and 800'001 is late.
        bool late;            // ... is late (against a floor of 150 ms)
    };
    // The limit is twice the longest answer kept, held between floor and ceiling: 400'000 gives
    // 800'000, and 2'500'000 would give 5'000'000, so the ceiling stands. Eight answers are kept:
    // 900'000 followed by seven quick ones still gives 1'800'000, while an eighth quick one pushes
    // it out and the floor returns.
    const std::vector<Case> cases{
        {"nothing seen: the floor; an answer is late past 150 ms", {}, floor, 150'001, true},
        {"quick answers: the floor", {5'000, 20'000, 9'000}, floor, 100'000, false},
        {"one slow answer among them: twice it", {5'000, 400'000, 9'000}, 800'000, 100'000, false},
        {"answers slower than the ceiling allows: the ceiling", {2'500'000}, ceiling, 100'000, false},
        {"a loaded machine's answers: late only past four times its quickest", {200'000, 300'000}, 600'000, 800'000, false},
        {"past four times the quickest", {200'000, 300'000}, 600'000, 800'001, true},
        {"a slow answer nine answers ago is forgotten",
         {900'000, 5'000, 5'000, 5'000, 5'000, 5'000, 5'000, 5'000, 5'000}, floor, 150'001, true},
        {"an answer later than its wait's limit is a stall, not counted", {5'000, ceiling + 1}, floor, 150'001, true},
        {"a slow answer eight answers ago is not",
         {900'000, 5'000, 5'000, 5'000, 5'000, 5'000, 5'000, 5'000}, 1'800'000, 150'001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pace pace;
        // The ceiling goes in as the limit of the wait, so an answer of ceiling + 1 leaves no
        // trace; had it counted, that row would expect the ceiling instead of the floor.
        for (std::int64_t t : c.took) pace.took(t, ceiling);
        EXPECT_EQ(pace.limit_us(floor, ceiling), c.limit);
        EXPECT_EQ(pace.late(c.answer, 150'000), c.late);
    }
}

// The presses handed on against the page's count of its mousedowns: the count the keys typed after
// a click wait for, and whether an answer says the page has had every press.
TEST(PressLedger, WaitsForEveryPressAndCreditsOneThePageTookAfterTheLimit) {
    using installer_ui::shell::PressLedger;
    // As with Step, rows fill the fields by position, but here the answer's flag comes before its
    // time.
    struct PressStep {
        enum Kind { sent, ask, answer, silent } kind;
        // An increment for sent, but a total for ask and answer: after one press, {sent, 3} is
        // followed by {ask, 4}.
        std::int64_t n = 0;        // presses sent, the target asked for, or the page's count
        bool all = false;          // answer: the page has had every press asked about
        // A silent step uses it too, as the moment its presses are written off.
        std::int64_t at_us = 0;    // when the page answered
    };
    // Two seconds: how long a press that was written off may still turn up and be counted as
    // itself. After that it no longer raises the target.
    constexpr std::int64_t credit = 2'000'000;
    struct PressCase {
        const char* name;
        std::vector<PressStep> steps;
    };
    // In the row of the lost press, four presses are sent in all but the last two targets are 3
    // and 4, not 4 and 5: once the credit has run out at 2 s, the lost press is taken off the
    // target. Before that it stays in, which is why the answers of 1 and 2 fall short of 2 and 3.
    // A page that counts 2 for one press moves the target the other way: the next press asks for
    // 3.
    const std::vector<PressCase> cases{
        {"presses taken at once",
         {{PressStep::sent, 1}, {PressStep::ask, 1}, {PressStep::answer, 1, true},
          {PressStep::sent, 3}, {PressStep::ask, 4}, {PressStep::answer, 4, true}}},
        {"a triple-click whose first mousedown comes after the limit: the later presses are waited for",
         {{PressStep::sent, 1}, {PressStep::ask, 1}, {PressStep::sent, 2}, {PressStep::answer, 0, false},
          {PressStep::ask, 3}, {PressStep::answer, 3, true},
          {PressStep::sent, 1}, {PressStep::ask, 4}, {PressStep::answer, 4, true}}},
        {"the first mousedown after the limit, and the third after the next: both credited when they come",
         {{PressStep::sent, 1}, {PressStep::ask, 1}, {PressStep::sent, 2}, {PressStep::answer, 0, false, 0},
          {PressStep::ask, 3}, {PressStep::answer, 2, false, 700'000},
          {PressStep::sent, 1}, {PressStep::ask, 4}, {PressStep::answer, 4, true, 1'500'000},
          {PressStep::sent, 1}, {PressStep::ask, 5}, {PressStep::answer, 5, true, 1'600'000}}},
        {"a press the page never gets is written off, and holds the keys after later clicks for a while at most",
         {{PressStep::sent, 1}, {PressStep::ask, 1}, {PressStep::answer, 0, false, 0},
          {PressStep::sent, 1}, {PressStep::ask, 2}, {PressStep::answer, 1, false, 1'000'000},
          {PressStep::sent, 1}, {PressStep::ask, 3}, {PressStep::answer, 2, false, credit},
          {PressStep::sent, 1}, {PressStep::ask, 3}, {PressStep::answer, 3, true, credit + 500'000},
          {PressStep::sent, 1}, {PressStep::ask, 4}, {PressStep::answer, 4, true, credit + 600'000}}},
        {"a page that answers nothing: the presses asked about are written off at its last count, and credited when they come",
         {{PressStep::sent, 1}, {PressStep::ask, 1}, {PressStep::answer, 1, true},
          {PressStep::sent, 1}, {PressStep::ask, 2}, {PressStep::silent, 0, false, 0},
          {PressStep::sent, 1}, {PressStep::ask, 3}, {PressStep::answer, 3, true, 500'000}}},
        {"a page that counts a mousedown the window never handed on",
         {{PressStep::sent, 1}, {PressStep::ask, 1}, {PressStep::answer, 2, true},
          {PressStep::sent, 1}, {PressStep::ask, 3}, {PressStep::answer, 3, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PressLedger ledger;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const PressStep& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.kind) {
            case PressStep::sent:
                for (std::int64_t k = 0; k < s.n; ++k) ledger.press_sent();
                break;
            case PressStep::ask:
                // This comes before the target is read and marks which presses the next answer is
                // about. In the triple-click row two presses are sent after it, and the answer of
                // 0 is judged for the first press alone.
                ledger.asked();
                EXPECT_EQ(ledger.target(), s.n);
                break;
            case PressStep::answer:
                // False means a press asked about is missing, and the ledger writes it off at this
                // time. The next ask still includes it while its credit lasts.
                EXPECT_EQ(ledger.page_answered(s.n, s.at_us, credit), s.all);
                break;
            case PressStep::silent:
                // Without an answer the ledger has only the page's last count to go by, and needs
                // the time to start the credit.
                ledger.write_off(s.at_us, credit);
                break;
            }
        }
    }
}

// How the window tells an input method's put-back copy of a key from a key typed anew, by the key
// alone: the display's time of a key is no mark of its own (two strokes in one millisecond share
// it, and some key sources give every key the time 0).
using installer_ui::shell::CopyLedger;
using Key = CopyLedger::Key;
using Pass = CopyLedger::Pass;
constexpr auto press = Key::Kind::press;
constexpr auto release = Key::Kind::release;
// It is added to the state the key was typed with, so it must be set aside when a copy is compared
// with the typed key: shift | put_back matches a key typed with shift alone.
constexpr std::uint32_t put_back = 1u << 25;  // the bit ibus marks the keys it puts back with
// Unlike the put-back bit, this one and group_2 are part of what makes a key the same key.
constexpr std::uint32_t shift = 1u << 0;      // the toolkit's Shift
constexpr std::uint32_t group_2 = 1u << 13;   // the keyboard's second group (layout)
constexpr std::uint16_t key_a = 38, key_b = 56;

// Two things are needed together for a copy: the mark, and a typed key of the same kind, time, key
// and remaining state. An unmarked repeat fails the first, a marked key at time 1001 against one
// typed at 1000 fails the second, and both pass as typed.
TEST(CopyLedger, TellsAPutBackCopyFromAKeyTypedAgain) {
    struct Case {
        const char* name;
        std::deque<Key> typed;
        Key key;
        Pass expected;
    };
    const Key a_down{press, 1000, key_a, 0};
    // The rows with time 0 show why the time cannot decide alone: there a repeat equals the first
    // stroke in all its fields. The copy that comes after key_b was typed shows that keys before
    // the latest one are searched too.
    const Case cases[] = {
        {"a key never typed", {}, a_down, Pass::typed},
        {"the input method's copy of a key typed", {a_down}, {press, 1000, key_a, put_back}, Pass::input_method_copy},
        {"the copy of a key typed with Shift", {{press, 1000, key_a, shift}}, {press, 1000, key_a, shift | put_back},
         Pass::input_method_copy},
        {"the copy of a release", {a_down, {release, 1000, key_a, 0}}, {release, 1000, key_a, put_back},
         Pass::input_method_copy},
        {"the same key struck again in the same millisecond", {a_down}, a_down, Pass::typed},
        {"a key from a source that gives every key the time 0, typed again",
         {{press, 0, key_a, 0}, {release, 0, key_a, 0}, {press, 0, key_b, 0}}, {press, 0, key_a, 0}, Pass::typed},
        {"its copy, after keys typed since", {{press, 0, key_a, 0}, {press, 0, key_b, 0}}, {press, 0, key_a, put_back},
         Pass::input_method_copy},
        {"the same key with Shift is another key", {a_down}, {press, 1000, key_a, shift}, Pass::typed},
        {"the same key in another layout is another key", {a_down}, {press, 1000, key_a, group_2}, Pass::typed},
        {"a key without Shift after the same with Shift", {{press, 1000, key_a, shift}}, a_down, Pass::typed},
        {"a marked key at another time than any typed", {a_down}, {press, 1001, key_a, put_back}, Pass::typed},
    };
    for (const Case& c : cases) {
        CopyLedger ledger;
        // Only typed() is called, not handed_on(), so recognising a copy does not depend on
        // whether the key is awaited.
        for (const Key& k : c.typed) ledger.typed(k);
        EXPECT_EQ(ledger.pass_of(c.key), c.expected) << c.name;
    }
}

// The keys an input method has and has not put back: what a click waits for, and when the last
// answer comes.
TEST(CopyLedger, AwaitsTheKeysTheInputMethodHasUntilItPutsThemBackOrKeepsThem) {
    struct Step {
        enum Kind { handed_on, copy, kept, stale } kind;
        Key key{press, 0, 0, 0};
        // False makes the key awaited at once. True makes it awaited only after the input method
        // has put some key back in this ledger's life.
        bool reached_view = false;  // handed_on: the key reached the web view
        std::int64_t at_us = 0;     // handed_on, stale: when
        // True only for the step that brings the awaited keys down to none; a copy that answers
        // nothing gives false.
        bool last = false;          // copy, kept: that answered the last key awaited
        std::size_t awaited = 0;    // the keys awaited after the step
    };
    // The four differ in kind, time or key, so a copy can match one of them only.
    const Key a{press, 10, key_a, 0}, a_up{release, 20, key_a, 0}, b{press, 30, key_b, 0}, b_up{release, 40, key_b, 0};
    // The key is taken by value, so the original stays unmarked, and its time is left as it was,
    // since a copy is recognised by the same time.
    auto copy_of = [](Key k) {
        k.state |= put_back;
        return k;
    };
    // A key is dropped only when strictly older than this. Handed on at 0, it is still awaited at
    // 600'000 and gone at 600'001; one handed on at 500'000 goes at 1'100'001.
    constexpr std::int64_t limit = 600'000;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // An answer for one key also settles those handed on before it. With a, a_up, b and b_up
    // awaited, the first kept answers a and leaves 3; the second finds b as the oldest press and
    // answers it with a_up before it, leaving b_up alone. A kept with just a release awaited finds
    // no press and changes nothing.
    const std::vector<Case> cases{
        {"keys that reach the web view from an input method never seen to put keys back are not awaited",
         {{Step::handed_on, a, true, 0, false, 0}, {Step::handed_on, a_up, true, 0, false, 0}}},
        {"a key its snooper takes is awaited until its copy comes",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::handed_on, a_up, false, 0, false, 2},
          {Step::copy, copy_of(a), {}, 0, false, 1}, {Step::copy, copy_of(a_up), {}, 0, true, 0}}},
        {"the copy of a later key answers the ones before it: those it kept",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::handed_on, a_up, false, 0, false, 2},
          {Step::handed_on, b, false, 0, false, 3}, {Step::copy, copy_of(b), {}, 0, true, 0}}},
        {"once it puts keys back, every key is awaited, also one that reached the web view",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::copy, copy_of(a), {}, 0, true, 0},
          {Step::handed_on, b, true, 0, false, 1}, {Step::copy, copy_of(b), {}, 0, true, 0}}},
        {"a copy of a key that was not awaited answers nothing",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::handed_on, b, true, 0, false, 1},
          {Step::copy, copy_of(b), {}, 0, false, 1}}},
        {"a change of its composition: the oldest press it has is the one it kept",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::handed_on, a_up, false, 0, false, 2},
          {Step::handed_on, b, false, 0, false, 3}, {Step::handed_on, b_up, false, 0, false, 4},
          {Step::kept, {}, {}, 0, false, 3}, {Step::kept, {}, {}, 0, false, 1},
          {Step::copy, copy_of(b_up), {}, 0, true, 0}}},
        {"kept with only a release awaited answers nothing",
         {{Step::handed_on, a_up, false, 0, false, 1}, {Step::kept, {}, {}, 0, false, 1}}},
        {"kept, the last key awaited",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::kept, {}, {}, 0, true, 0}}},
        {"a key handed on longer ago than the limit is no longer awaited; one handed on since is",
         {{Step::handed_on, a, false, 0, false, 1}, {Step::handed_on, b, false, 500'000, false, 2},
          {Step::stale, {}, {}, limit, false, 2}, {Step::stale, {}, {}, limit + 1, false, 1},
          {Step::stale, {}, {}, 500'000 + limit + 1, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopyLedger ledger;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.kind) {
            case Step::handed_on:
                // The key is entered as typed before it is handed on, so that its copy can be
                // recognised whenever it comes.
                ledger.typed(s.key);
                ledger.handed_on(s.key, s.reached_view, s.at_us);
                break;
            case Step::copy:
                // The copy is recognised first and counted after, since copy_came is meant for
                // keys that pass_of calls copies.
                EXPECT_EQ(ledger.pass_of(s.key), Pass::input_method_copy);
                EXPECT_EQ(ledger.copy_came(s.key, s.at_us), s.last);
                break;
            case Step::kept:
                EXPECT_EQ(ledger.kept(s.at_us), s.last);
                break;
            case Step::stale:
                ledger.forget_stale(s.at_us, limit);
                break;
            }
            // Checked after all kinds of step, so forget_stale, which returns nothing here, is
            // tested by what it leaves.
            EXPECT_EQ(ledger.awaited_count(), s.awaited);
            EXPECT_EQ(ledger.awaited(), s.awaited > 0);
        }
    }
}

// The put-back wait's limit follows how long the input method took from a key handed on to its
// copy (or to keeping it), not a stop longer than any wait.
TEST(CopyLedger, ItsLimitFollowsHowLongTheInputMethodTookToPutKeysBack) {
    const Key a{press, 10, key_a, 0}, b{press, 30, key_b, 0};
    auto copy_of = [](Key k) {
        k.state |= put_back;
        return k;
    };
    struct Case {
        const char* name;
        // The first is ended by a copy and the second by a kept, so the rows cover both ways an
        // answer can be timed.
        std::int64_t a_took, b_took;  // from handed on to the copy
        std::int64_t limit;
    };
    // Twice the longer of the two times, between 600 ms and 3 s: 900'000 gives 1'800'000, and
    // 1'700'000 would give 3'400'000, so the ceiling holds. A time of 3'500'000 is past the
    // ceiling and is left out, so the 5'000 beside it gives the floor.
    const std::vector<Case> cases{
        {"at rest: 600 ms", 5'000, 9'000, 600'000},
        {"held up 900 ms a key: twice that", 900'000, 400'000, 1'800'000},
        {"stopped for longer than any wait: not its pace", 5'000, 3'500'000, 600'000},
        {"slower than the ceiling allows: the ceiling", 1'700'000, 5'000, 3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopyLedger ledger;
        ledger.typed(a);
        // False for reaching the web view, as a key not awaited would have no wait to time.
        ledger.handed_on(a, false, 0);
        ledger.copy_came(copy_of(a), c.a_took);
        ledger.typed(b);
        // Ten seconds on, well after a was answered, so b is the only key awaited and the kept
        // below is timed against it alone.
        ledger.handed_on(b, false, 10'000'000);
        ledger.kept(10'000'000 + c.b_took);
        // No floor or ceiling is passed, unlike with Pace: the ledger brings its own.
        EXPECT_EQ(ledger.limit_us(), c.limit);
    }
}

// What the operator asked of the input method against what it answered: whether a click waits
// for it before it ends an open composition.
TEST(CommitLedger, AClickWaitsForWhatWasAskedOfAnOpenCompositionOnly) {
    using installer_ui::shell::CommitLedger;
    struct Step {
        enum Kind { key, commit_key, click, answered, committed, write_off } kind;
        // Used twice: given to click(), and to due() after the step. key_pressed() is not told of
        // it, so a key typed with no composition open is recorded but not due.
        bool composing = false;  // click: a composition is open, and when asked whether it is due
        bool due = false;        // whether a click waits for the input method after the step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A commit outlives a change of the composition, a plain key does not: after answered, the
    // commit key is still due and the key is not. In the row with nothing to commit, the click
    // that finds no composition must drop the commit asked; otherwise the last step, with a
    // composition open again, would find it due.
    const std::vector<Case> cases{
        {"nothing typed: nothing is due", {{Step::click, true, false}}},
        {"a key typed, and no composition open: nothing is due",
         {{Step::key, false, false}, {Step::click, false, false}}},
        {"a key typed into an open composition is due until the input method answers",
         {{Step::key, true, true}, {Step::answered, true, false}}},
        {"a change of the composition answers every key typed before it",
         {{Step::key, true, true}, {Step::key, true, true}, {Step::answered, true, false}, {Step::key, true, true}}},
        {"a commit asked is due after a change of the composition, until the commit",
         {{Step::commit_key, true, true}, {Step::answered, true, true}, {Step::committed, true, false}}},
        {"a commit key typed with nothing to commit asks for nothing once a click finds no composition",
         {{Step::commit_key, false, false}, {Step::click, false, false}, {Step::answered, false, false},
          {Step::answered, true, false}}},
        {"a click on an open composition keeps the commit asked",
         {{Step::commit_key, true, true}, {Step::click, true, true}, {Step::answered, true, true}}},
        {"a wait that ran out writes off what was asked",
         {{Step::commit_key, true, true}, {Step::key, true, true}, {Step::write_off, true, false},
          {Step::key, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommitLedger ledger;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.kind) {
            case Step::key:
            case Step::commit_key:
                // Both kinds of key share the call; the flag alone makes the ledger expect a
                // commit as well as an answer.
                ledger.key_pressed(s.kind == Step::commit_key);
                break;
            case Step::click:
                // With no composition open this forgets a commit asked; with one open it leaves it
                // standing.
                ledger.click(s.composing);
                break;
            case Step::answered:
                ledger.answered();
                break;
            case Step::committed:
                // The commit has come, so the ledger is told that none is asked any more;
                // answered() would not clear it.
                ledger.no_commit_asked();
                break;
            case Step::write_off:
                // Clears keys and commit alike, but only those before it: the key typed next is
                // due again.
                ledger.write_off();
                break;
            }
            // The question depends on the composition as it is now, so it is passed in anew after
            // each step rather than remembered.
            EXPECT_EQ(ledger.due(s.composing), s.due);
        }
    }
}

}  // namespace
