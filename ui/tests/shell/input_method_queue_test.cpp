// The rules that keep the input method's updates behind the keys handed on before them, and
// the compositor's behind the clicks that came before them.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/input_method_queue.h"

namespace {

using installer_ui::shell::UpdateQueue;

// One step of a case: an update that came (named, with its target and way), or the page's count.
struct Step {
    enum class Kind { came, counted, flush, reset } kind;
    std::string name;
    std::int64_t value = 0;
    UpdateQueue::Way way = UpdateQueue::Way::apart;
};
Step came(std::string name, std::int64_t target, UpdateQueue::Way way = UpdateQueue::Way::apart) {
    return {Step::Kind::came, std::move(name), target, way};
}
Step counted(std::int64_t count) { return {Step::Kind::counted, "", count}; }
Step flush() { return {Step::Kind::flush, ""}; }
Step reset() { return {Step::Kind::reset, ""}; }

struct Case {
    std::string name;
    std::vector<Step> steps;
    // What reached the page, step by step: each step's updates, then "|".
    std::string sent;
};

TEST(UpdateQueue, AnUpdateGoesOnOnceThePageHasTheKeysBeforeIt) {
    constexpr auto with_key = UpdateQueue::Way::with_key;
    const std::vector<Case> cases{
        {"the page has every key: at once", {counted(3), came("accent", 3)}, "|accent|"},
        {"the page behind: it waits for the keys before it",
         {came("accent", 3), counted(2), counted(3)}, "||accent|"},
        {"a count beyond the target lets it go", {came("accent", 3), counted(5)}, "|accent|"},
        {"the updates after a waiting one wait behind it, whatever they wait for",
         {came("start", 3), counted(1), came("change", 1), came("commit", 1, with_key), counted(3)},
         "||||start change commit|"},
        {"they go up to the first that waits for more",
         {came("one", 2), came("two", 4), counted(3), counted(4)}, "||one|two|"},
        {"a plain key's commit rides with its key", {came("c", 7, with_key)}, "c|"},
        {"the count seen stays: a lower one later lets nothing go back",
         {counted(4), counted(2), came("accent", 4)}, "||accent|"},
        {"the limit: everything waiting goes, in order", {came("one", 5), came("two", 6), flush()}, "||one two|"},
        {"a new document: what waited is dropped, and its count starts from zero",
         {counted(4), came("one", 6), reset(), came("two", 1), counted(1)}, "||||two|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateQueue queue;
        std::string sent;
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::Kind::came: {
                std::string name = step.name;
                std::string* out = &sent;
                queue.came(step.value, step.way, [name, out] { *out += (out->empty() || out->back() == '|' ? "" : " ") + name; });
                break;
            }
            case Step::Kind::counted: queue.page_counted(step.value); break;
            case Step::Kind::flush: queue.flush(); break;
            case Step::Kind::reset: queue.reset(); break;
            }
            sent += "|";
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// An update sent may bring another (WebKit asks the input method again while it is told): the
// new one comes behind the rest, and nothing is sent twice or lost.
TEST(UpdateQueue, AnUpdateThatBringsAnotherKeepsTheOrder) {
    UpdateQueue queue;
    std::vector<std::string> sent;
    queue.came(2, UpdateQueue::Way::apart, [&] {
        sent.push_back("first");
        queue.came(2, UpdateQueue::Way::apart, [&] { sent.push_back("brought"); });
    });
    queue.came(2, UpdateQueue::Way::apart, [&] { sent.push_back("second"); });
    queue.page_counted(2);
    EXPECT_EQ(sent, (std::vector<std::string>{"first", "second", "brought"}));
    EXPECT_TRUE(queue.empty());
}

// A commit that comes behind the clearing of its composition takes the composition's place: the
// clearing waiting before it is dropped; a clearing already sent, or one before other updates,
// stays.
TEST(UpdateQueue, ACommitTakesThePlaceOfTheClearingBeforeIt) {
    UpdateQueue queue;
    std::vector<std::string> sent;
    auto add = [&](std::string name, bool clears) {
        queue.came(3, UpdateQueue::Way::apart, [&sent, name] { sent.push_back(name); }, clears);
    };
    add("start", false);
    add("accent", false);
    add("changed to nothing", true);
    add("end", true);
    queue.commit_coming();
    add("commit", false);
    queue.commit_coming();
    add("next start", false);
    queue.page_counted(3);
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "accent", "commit", "next start"}));
}

namespace click {

using installer_ui::shell::ClickQueue;
using Update = ClickQueue::Update;

// One step: an update of the compositor's input method (named; `composing`: the page has a
// composition open then), or what the click hold tells the queue.
struct Step {
    enum class Kind { update, click, click_awaiting_commit, press_handed_on, taken, reset } kind;
    std::string name;
    Update update = Update::change;
    bool composing = false;
};
Step change(std::string name, bool composing = true) { return {Step::Kind::update, std::move(name), Update::change, composing}; }
Step clear(std::string name, bool composing = true) { return {Step::Kind::update, std::move(name), Update::clear, composing}; }
Step commit(std::string name, bool composing = true) { return {Step::Kind::update, std::move(name), Update::commit, composing}; }
const Step click{Step::Kind::click};
const Step click_awaiting_commit{Step::Kind::click_awaiting_commit};
const Step handed_on{Step::Kind::press_handed_on};
const Step taken{Step::Kind::taken};
const Step new_document{Step::Kind::reset};

struct Case {
    std::string name;
    std::vector<Step> steps;
    // What reached the page, step by step: each step's updates, then "|".
    std::string sent;
};

// Plays `steps` on `queue`, adding to `sent` what reached the page, step by step (each step's
// updates, then "|"); `sent` outlives the queue (what waits in it adds there later).
void play(ClickQueue& queue, const std::vector<Step>& steps, std::string& sent) {
    auto out = [&sent](const std::string& name) { sent += (sent.empty() || sent.back() == '|' ? "" : " ") + name; };
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Kind::update:
            if (queue.came(step.update, step.composing, [out, name = step.name] { out(name); }) == ClickQueue::Place::now)
                out(step.name);
            break;
        case Step::Kind::click: queue.click_came(false); break;
        case Step::Kind::click_awaiting_commit: queue.click_came(true); break;
        case Step::Kind::press_handed_on: queue.press_handed_on(); break;
        case Step::Kind::taken: queue.clicks_taken(); break;
        case Step::Kind::reset: queue.reset(); break;
        }
        sent += "|";
    }
}

// What the compositor says once a click came waits until the page has had the click, in order,
// but for a commit that ends the old field's composition: the one the click waits for, or one
// that comes first while the click is held, of a composition open at the click or ended right
// before it with nothing committed.
TEST(ClickQueue, WhatTheCompositorSaysAfterAClickWaitsForItButTheOldFieldsCommit) {
    const std::vector<Case> cases{
        {"no click: at once", {change("n"), change("に"), commit("に")}, "n|に|に|"},
        {"the next word, typed while the click is held, goes after it",
         {change("わ"), commit("わ"), click, change("k", false), change("か"), handed_on, taken},
         "わ|わ|||||k か|"},
        {"a click the page has: what comes later goes at once",
         {click, handed_on, taken, change("k", false)}, "|||k|"},
        {"the commit the click waits for goes before it, what follows behind",
         {change("にほんご"), click_awaiting_commit, change("w"), commit("にほんご"), change("わ", false), taken},
         "にほんご|||にほんご||w わ|"},
        {"a commit of the composition open at the click, first while it is held, goes before it",
         {change("にほんご"), click, commit("にほんご"), change("w", false), taken}, "にほんご||にほんご||w|"},
        {"a composition cleared before the click and committed after it is the old field's",
         {change("にほんご"), clear("cleared"), click, commit("にほんご", false), taken}, "にほんご|cleared||にほんご||"},
        {"but not once the press has gone on to the page",
         {change("にほんご"), clear("cleared"), click, handed_on, commit("にほんご", false), taken},
         "にほんご|cleared||||にほんご|"},
        {"nor behind another update: it is the next word's",
         {change("に"), click, change("k"), commit("か"), taken}, "に||||k か|"},
        {"nor with no composition to end: a commit of its own after the click is the next field's",
         {commit("x", false), click, commit("y", false), taken}, "x|||y|"},
        {"a commit behind the click takes the place of the clearing before it",
         {click, change("k", false), clear("cleared"), commit("か"), taken}, "||||k か|"},
        {"a second press before the first is taken: still behind",
         {click, change("a", false), click, change("b"), taken}, "||||a b|"},
        {"a new document: what waited is dropped", {click, change("k", false), new_document, change("x", false)}, "|||x|"},
        {"a second click while the commit is awaited: the commit still goes before them",
         {change("にほんご"), click_awaiting_commit, click, commit("にほんご"), change("w", false), taken},
         "にほんご|||にほんご||w|"},
        {"the next click cycle after a press handed on: its old field's commit goes before it again",
         {change("に"), click, handed_on, taken, change("な", false), click, commit("な"), change("k", false), taken},
         "に||||な||な||k|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent;
        ClickQueue queue;
        play(queue, c.steps, sent);
        EXPECT_EQ(sent, c.sent);
    }
}

std::string describe(const Step& step) {
    switch (step.kind) {
    case Step::Kind::update:
        return step.update == Update::change ? "a change"
               : step.update == Update::clear ? "a clearing"
               : step.composing              ? "a commit while the page composes"
                                             : "a commit with no composition open";
    case Step::Kind::click: return "a click";
    case Step::Kind::click_awaiting_commit: return "a click awaiting a commit";
    case Step::Kind::press_handed_on: return "the press handed on";
    case Step::Kind::taken: return "the clicks taken";
    case Step::Kind::reset: return "a new document";
    }
    return "";
}

// Each transition of a click cycle, from each state (reached by the steps named), by each event:
// the state it leads to, and whether the event's update went at once.
TEST(ClickQueue, EveryTransitionOfAClickCycle) {
    using State = ClickQueue::State;
    struct From {
        std::string name;
        std::vector<Step> steps;
    };
    const From free{"free", {change("に")}};
    const From free_after_end{"free, a composition ended uncommitted", {change("に"), clear("cleared")}};
    const From awaiting{"awaiting the commit", {change("に"), click_awaiting_commit}};
    const From awaiting_closed{"awaiting the commit, press handed on", {change("に"), click_awaiting_commit, handed_on}};
    const From awaiting_waiting{"awaiting the commit, an update waiting", {change("に"), click_awaiting_commit, change("k")}};
    const From after_end{"held after an end", {change("に"), clear("cleared"), click}};
    const From composing{"held, composing", {change("に"), click}};
    const From held{"held, press handed on", {change("に"), click, handed_on}};
    const From held_waiting{"held, an update waiting", {change("に"), click, change("k")}};
    struct Row {
        const From& from;
        Step event;
        State next;
        // What the event's step handed on at once.
        std::string sent;
    };
    const Step ch = change("x"), cl = clear("x"), co = commit("x"), co_apart = commit("x", false);
    const std::vector<Row> rows{
        {free, ch, State::free, "x|"},
        {free, cl, State::free, "x|"},
        {free, co, State::free, "x|"},
        {free, co_apart, State::free, "x|"},
        {free, click, State::held_composing, "|"},
        {free, click_awaiting_commit, State::awaiting_commit, "|"},
        {free_after_end, click, State::held_after_end, "|"},
        {free, handed_on, State::free, "|"},
        {free, taken, State::free, "|"},
        {awaiting, ch, State::awaiting_commit_closed, "|"},
        {awaiting, cl, State::awaiting_commit_closed, "|"},
        {awaiting, co, State::held_composing, "x|"},
        {awaiting, co_apart, State::held_composing, "x|"},
        {awaiting, click, State::awaiting_commit, "|"},
        {awaiting, click_awaiting_commit, State::awaiting_commit, "|"},
        {awaiting, handed_on, State::awaiting_commit_closed, "|"},
        {awaiting, taken, State::free, "|"},
        {awaiting_closed, ch, State::awaiting_commit_closed, "|"},
        {awaiting_closed, cl, State::awaiting_commit_closed, "|"},
        {awaiting_closed, co, State::held, "x|"},
        {awaiting_waiting, co_apart, State::held, "x|"},
        {awaiting_closed, click, State::awaiting_commit_closed, "|"},
        {awaiting_closed, handed_on, State::awaiting_commit_closed, "|"},
        {awaiting_waiting, taken, State::free, "k|"},
        {after_end, ch, State::held, "|"},
        {after_end, cl, State::held, "|"},
        {after_end, co, State::held_composing, "x|"},
        {after_end, co_apart, State::held_composing, "x|"},
        {after_end, click, State::held_after_end, "|"},
        {after_end, handed_on, State::held, "|"},
        {after_end, taken, State::free, "|"},
        {composing, ch, State::held, "|"},
        {composing, cl, State::held, "|"},
        {composing, co, State::held_composing, "x|"},
        {composing, co_apart, State::held, "|"},
        {composing, click, State::held_composing, "|"},
        {composing, click_awaiting_commit, State::held_composing, "|"},
        {composing, handed_on, State::held, "|"},
        {composing, taken, State::free, "|"},
        {held, ch, State::held, "|"},
        {held, cl, State::held, "|"},
        {held, co, State::held, "|"},
        {held_waiting, co_apart, State::held, "|"},
        {held, click, State::held, "|"},
        {held, click_awaiting_commit, State::held, "|"},
        {held, handed_on, State::held, "|"},
        {held_waiting, taken, State::free, "k|"},
    };
    for (const Row& row : rows) {
        std::string sent;
        ClickQueue queue;
        play(queue, row.from.steps, sent);
        const std::string before = std::exchange(sent, "");
        play(queue, {row.event}, sent);
        SCOPED_TRACE(row.from.name + ", then " + describe(row.event) + " (what went before: " + before + ")");
        EXPECT_EQ(queue.state(), row.next);
        EXPECT_EQ(sent, row.sent);
    }
}

}  // namespace click

}  // namespace
