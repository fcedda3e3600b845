// The rules that keep the input method's updates behind the keys handed on before them, and
// the compositor's behind the clicks that came before them.
#include <string>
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClickQueue queue;
        std::string sent;
        auto out = [&sent](const std::string& name) { sent += (sent.empty() || sent.back() == '|' ? "" : " ") + name; };
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::Kind::update:
                if (queue.came(step.update, step.composing, [out, name = step.name] { out(name); }) ==
                    ClickQueue::Place::now)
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
        EXPECT_EQ(sent, c.sent);
    }
}

}  // namespace click

}  // namespace
