// The window's count of the keys it handed to the page against the page's own count: when a click
// is held and when the hold ends. (The hold in the window is tested in window_test.cpp.)
#include "shell/input_ledgers.h"

#include <gtest/gtest.h>

namespace {

using installer_ui::shell::KeyLedger;
using Verdict = KeyLedger::Verdict;
constexpr std::int64_t limit = 1'000'000;

// One step of a ledger's life: keys handed on, a button press, the page's answer at a time, or
// the window's own limit passing without an answer (silent).
struct Step {
    enum Kind { keys, press, answer, silent } kind;
    std::int64_t n = 0;        // keys sent, or the page's count
    std::int64_t at_us = 0;    // when the page answered
    bool expected = false;     // press: held; answer: the hold ends
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(KeyLedger, HoldsAClickUntilThePageHasTakenTheKeysOrTakesNoMore) {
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
        KeyLedger ledger;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.kind) {
            case Step::keys:
                for (std::int64_t k = 0; k < s.n; ++k) ledger.key_sent();
                break;
            case Step::press: {
                bool held = ledger.button_pressed() == Verdict::hold;
                EXPECT_EQ(held, s.expected);
                if (held) ledger.hold_started(0);
                break;
            }
            case Step::answer:
                EXPECT_EQ(ledger.page_answered(s.n, s.at_us, limit), s.expected);
                break;
            case Step::silent:
                ledger.write_off();
                break;
            }
        }
    }
}

// The presses handed on against the page's count of its mousedowns: the count the keys typed after
// a click wait for, and whether an answer says the page has had every press.
TEST(PressLedger, WaitsForEveryPressAndCreditsOneThePageTookAfterTheLimit) {
    using installer_ui::shell::PressLedger;
    struct PressStep {
        enum Kind { sent, ask, answer, silent } kind;
        std::int64_t n = 0;        // presses sent, the target asked for, or the page's count
        bool all = false;          // answer: the page has had every press asked about
        std::int64_t at_us = 0;    // when the page answered
    };
    constexpr std::int64_t credit = 2'000'000;
    struct PressCase {
        const char* name;
        std::vector<PressStep> steps;
    };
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
                ledger.asked();
                EXPECT_EQ(ledger.target(), s.n);
                break;
            case PressStep::answer:
                EXPECT_EQ(ledger.page_answered(s.n, s.at_us, credit), s.all);
                break;
            case PressStep::silent:
                ledger.write_off(s.at_us, credit);
                break;
            }
        }
    }
}

}  // namespace
