#pragma once
// The rule by which the input method's own updates (a composition starting, changing, ending,
// a commit) reach the page in their place among the keys (see input_method_order.h), apart from
// the toolkit.
//
// WebKit hands the page one key at a time, the next once the page has taken the one before, but
// it hands the page each change of a composition, and a commit that does not ride with a key, at
// once. On a page behind with its keys, an update overtakes the keys typed before it: a dead
// key's accent lands ahead of the letters typed before the dead key. So an update goes on only
// once the page has taken every key release handed on before it came, and the updates after it
// wait behind it, in the order they came.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace installer_ui::shell {

class UpdateQueue {
public:
    // How an update reaches the page when it goes on now: apart (WebKit sends it on its own, ahead
    // of the keys it still holds), or with the key WebKit is taking from the input method now (a
    // plain key's one-character commit, which WebKit gives the page as that key's text, in the
    // key's place).
    enum class Way { apart, with_key };
    enum class Sent { now, later };

    // An update came when the page's count of its keyups must reach `target` for it to have taken
    // every key handed on before it; `send` hands it on. It goes now when nothing waits before it
    // and the page has taken those keys, or when it rides with its key; otherwise it waits.
    // `clears`: the update only clears the composition (its change to nothing, its end).
    Sent came(std::int64_t target, Way way, std::function<void()> send, bool clears = false);
    // A commit comes: the updates waiting last that only clear the composition are dropped, so
    // that the commit takes the composition's place (the page ends it with the committed text in
    // it, as it does for a commit that comes with the composition open).
    void commit_coming();
    // The page's count of its keyups: the updates waiting for no more than that go on, the oldest
    // first, up to the first that waits for more.
    void page_counted(std::int64_t count);
    // Every update waiting goes on now, in order (the page took no key for the wait's limit, or
    // the input method is reset and what it said before is the page's first).
    void flush();
    // Every update waiting is dropped (the window going).
    void drop() { waiting_.clear(); }

    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }
    // The count the oldest waiting update waits for (0 when none waits).
    std::int64_t target() const { return waiting_.empty() ? 0 : waiting_.front().target; }
    // The page's highest count seen.
    std::int64_t page_count() const { return page_count_; }
    // A new document counts its keys from zero; what waited was the old one's.
    void reset() {
        drop();
        page_count_ = 0;
    }

private:
    struct Waiting {
        std::int64_t target;
        std::function<void()> send;
        bool clears;
    };
    // Sends the oldest waiting update (taken off the queue first: sending may bring more).
    void send_front();

    std::deque<Waiting> waiting_;
    std::int64_t page_count_ = 0;
};

// Where the compositor's own input method's updates go around a click (the compositor's
// text-input, on GNOME's session), apart from the toolkit.
//
// That input method composes keys that never pass the window, those typed right after a click
// too, while the window holds the click for the keys before it: handed on at once, the next
// word's composition would reach the page ahead of the click, in the old field, and WebKit would
// take the focus back there for the rest of the word. So what it says once a click has come to
// the window is the clicked field's, and waits behind the click until the page has had its
// mousedown; all but a commit that ends the old field's composition: the one the click waits for
// (the operator asked for it before the click), or one that comes first of all while the click
// is still held, of a composition open at the click or ended right before it with nothing
// committed (a composing engine clears its composition, then commits it apart).
//
// The rule is a state machine of one click cycle (from a click the page has not had to the page
// having had every press that came): `step` is its one transition function.
class ClickQueue {
public:
    enum class Update { change, clear, commit };
    enum class Place { now, behind_click };

    enum class State {
        // No click the page has not had: every update goes at once.
        free,
        // Behind a click that waits for the commit the operator asked for (with Return): that
        // commit goes before the click, whatever waits, and anything else waits. While nothing
        // waits and the press is still in the window (`awaiting_commit`), a commit of a
        // composition still open after it goes before the click too; once something waits or the
        // press has gone on to the web view (`awaiting_commit_closed`), none but the awaited one.
        awaiting_commit,
        awaiting_commit_closed,
        // Behind a click that came right after a composition ended with nothing committed, while
        // nothing waits and the press is still in the window: a commit that comes now is that
        // composition's and goes before the click.
        held_after_end,
        // Behind a click, while nothing waits and the press is still in the window: a commit that
        // comes while the page has a composition open is that composition's and goes before the
        // click; anything else waits.
        held_composing,
        // Behind a click, once something waits or the press has gone on: everything waits.
        held,
    };
    enum class Event {
        // The compositor's updates (`commit_composing`: a commit while the page has a
        // composition open).
        change,
        clear,
        commit,
        commit_composing,
        // A button press came to the window: as such, one that waits for the commit the operator
        // asked for, or one that comes right after a composition ended with nothing committed.
        click,
        click_awaiting_commit,
        click_after_end,
        // The window handed a press on to the web view.
        press_handed_on,
        // The page has had the mousedown of every press that came (or they were written off).
        clicks_taken,
    };
    struct Transition {
        State next;
        // Where an update goes (for the other events, `now`).
        Place place;
    };
    // The one transition function of the rule.
    static Transition step(State state, Event event);

    // An update came; the page has a composition open (`page_composing`). Behind a click, `send`
    // waits and hands it on later; now, the caller hands it on.
    Place came(Update update, bool page_composing, std::function<void()> send);
    // A button press came to the window. `commit_due`: the operator asked the input method for a
    // commit it has not made yet, which the click waits for.
    void click_came(bool commit_due);
    // The window handed a press on to the web view: updates no longer go before it.
    void press_handed_on() { state_ = step(state_, Event::press_handed_on).next; }
    // The page has had the mousedown of every press that came (or they were written off): what
    // waited behind the clicks goes on, in order. True when something went.
    bool clicks_taken();
    bool behind_click() const { return state_ != State::free; }
    State state() const { return state_; }
    // Updates wait behind the click.
    bool holds_any() const { return !waiting_.empty(); }
    // A new document: nothing waits, nothing is remembered.
    void reset() { *this = ClickQueue(); }

private:
    UpdateQueue waiting_;
    State state_ = State::free;
    // The last update that went was the end of a composition (nothing committed since).
    bool ended_uncommitted_ = false;
};

}  // namespace installer_ui::shell
