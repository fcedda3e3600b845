#pragma once
// Keeps the operator's clicks behind the keys typed before them.
//
// WebKit hands the page one key at a time and sends the next only once the page has taken the
// one before, but it sends a mouse button at once. On a machine busy with other work the keys
// wait in the window, the click reaches the page first and moves the focus, and the end of the
// text lands in the field that was clicked. So a button press (or a touch) that comes while
// keys the window handed on are still untaken is held, with every input event that follows it,
// until the page has taken those keys; then all of them go on, in the order they came.
//
// Input is held where it enters the toolkit: the window sees every event of its own before
// the toolkit dispatches it (GDK's event handler), so before an input method's key snooper
// takes a key. A key typed after a held click reaches the input method only once the page has
// had the click, and a composing input method composes it in the clicked field.
//
// What is counted is the key releases: WebKit gives the page a keyup for every release that
// reaches the web view, in order, whatever input method is in place, while a press may be kept
// by the input method or turned into a composition. Once the page has taken the release of
// every key typed before a click, it has had those keys and what the input method made of
// them. The page counts its keyups in a script world of its own (no page script sees or
// changes the count); the window counts the releases it hands on. While a click is held the window
// asks the page to answer once its count reaches the window's, and looks at the count once a
// second besides: a key the page never sees (one an input method keeps, say) would hold clicks
// for ever, so a hold also ends once the page has taken no input for the stall's limit (no
// keyup, nor any other key or composition event: a slow page's keyups may stand still while it
// takes a key's down or a key's text) while it answers at its usual pace, or has not answered at
// all for a limit after that (its main thread does not run). A page that answers late is busy (a
// key's handler, a layout) and is waited for.
// Every limit of the hold follows what the page and the input method were seen to take lately
// (a machine busy with other work slows both down many times over), up to a ceiling.
//
// A key may reach the web view more than once: WebKit hands a key the page did not handle back
// to the toolkit (the same event again, given to the toolkit without passing the window's
// handler: whatever reaches the web view other than from the window's own dispatch is such a
// hand-back), and an input method puts back the keys it does not keep, with bits of its own in
// the state: with its key snooper on (ibus's default) a key first goes to the input method
// alone and reaches the web view only as put back; without it (ibus with its snooper off) a key
// reaches the web view once as typed and once more as put back. Neither later pass is held; a
// hand-back is not counted again, an input method's copy of a release is (the page gets it).
// While the input method has keys it has not put back (nor kept), a click also waits until it
// has: the key's text comes with its copy.
//
// The other way round, a key typed right after a click can reach the page before the click when
// both are handed on at once (a held click and the keys after it, or keys that an input method
// let through late): so keys wait, with what follows them, until the page has had the mousedown
// of every press handed on before them, or for the press limit at most (a press the page never
// gets, on a disabled control say). But a key the display stamped before the click, which comes
// after it (GNOME's compositor hands a key on after its input method's round trip, and a click
// at once), was typed before it: it goes before a held click, and does not wait for one handed
// on.
//
// A click ends an open composition, as the toolkit's own fields do. When the input method drops
// it without a word (GTK's own, with a dead key waiting for its letter), the window tells the
// web view, and the click waits until the page has ended the composition in its field: WebKit
// hands a button to the page ahead of what it was told before, and a composition ended after
// the click would take the focus back to its field, with the keys typed after the click. So it
// does for the compositions the page was given late (a key's text that went apart from its key,
// which WebKit gives the page after the keys typed later): it waits for as long as the page
// goes on taking input, as the keys wait does.
//
// The input method's own updates (a composition's change or end, a commit apart from its key)
// go to WebKit through the window's input method context (input_method_order.h), each once the
// page has taken the keys handed on before it; a click waits for those still waiting. The
// compositor's input method's, which come apart from the keys the window sees, wait behind the
// clicks that came before them instead, until the page has had their mousedowns.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/input_ledgers.h"
#include "shell/input_method_order.h"
#include "shell/object_ref.h"
#include "shell/page_counter.h"

namespace installer_ui::shell {

class InputOrder {
public:
    // Watches `view`'s input events and puts the page's counter into `content`.
    InputOrder(WebKitWebView* view, WebKitUserContentManager* content);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    // How long presses written off at the wait's limit are credited when the page counts them.
    static constexpr std::int64_t late_press_credit_us = 2'000'000;

private:
    // One hold of input: the events held, in the order they came, and what the hold waits for
    // before they go on. Each wait has its own end, of the window's own: the keys wait ends with
    // the page's answer, or once the page has taken no key for the stall's limit (its timer is
    // when the count is looked at) and answered the look at its usual pace, or has not answered
    // that look for a limit more; the press wait with the answer about the page's mousedowns,
    // which the page gives by its own limit, or at the window's when the page does not run; the
    // composition end wait with its answer, or as the keys wait does, once the page has taken no
    // input for its limit (its timer is when the page is looked at) or has not answered that
    // look; the commit, copies and key release waits with their answer or at their timers. Each wait is started by its
    // `wait_for_…` in InputOrder, which names the end its timer comes to (`…_unanswered`, or
    // for the keys `keys_due`). `clear()` is the one place that ends every wait (a new document,
    // the window going); `release_when_free()` the one place that lets the held input go, once
    // no wait is left.
    class Hold {
    public:
        enum class Wait { keys, press, commit, copies, composition_end, key_release };

        Hold(InputOrder& order, WebKitWebView* view);
        ~Hold() { clear(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        bool active() const { return active_; }
        // Input is held from now, with no wait yet.
        void start();
        void keep(GdkEvent* event);
        // The hold waits for `wait`; its timer, when it is due (with `limit_ms`, then), calls `on_due`.
        void wait_for(Wait wait, void (InputOrder::*on_due)(), guint limit_ms = 0);
        // The timer of a wait the hold waits for, due in `ms` (the one before it removed).
        void due_in(Wait wait, guint ms);
        bool waits_for(Wait wait) const { return slot(wait).pending; }
        // `wait` is over: its timer (and for the keys, the questions about them) goes with it.
        // True when the hold was waiting for it.
        bool done(Wait wait);
        // Active, and no wait left.
        bool free() const;
        // Looks again whether the hold is free once the main loop is idle.
        void release_later();
        // The held input goes on: the hold is no longer active (no wait is left by then).
        void end();
        // Every wait with its timer and questions, and the held input, dropped.
        void clear();

        // The held events, the oldest first.
        GdkEvent* next() const { return held_.empty() ? nullptr : held_.front(); }
        // The oldest held event, now the caller's to free.
        GdkEvent* take_next();
        std::size_t size() const { return held_.size(); }
        // A button press (or a touch) is among the held events.
        bool holds_press() const;

        std::int64_t started_us() const { return started_us_; }
        // How long the hold has been on, for the log.
        std::int64_t waited_ms() const { return (g_get_monotonic_time() - started_us_) / 1000; }
        // Questions asked of the page since the hold started, for the log.
        int questions() const { return questions_; }
        void asked() { ++questions_; }

        // The questions to the page about its keys, cancelled when the keys wait ends: its
        // count once it reaches the ledger's target, and its count now (asked at the timer).
        CountQuestion keys_reached;
        CountQuestion keys_now;
        // The question whether the page has ended its composition, and the look at the input it
        // has taken (asked at the timer), cancelled with their wait.
        CountQuestion composition_ended;
        CountQuestion composition_look;

    private:
        struct Slot {
            Hold* hold;
            Wait wait;
            void (InputOrder::*on_due)() = nullptr;
            bool pending = false;
            guint timer = 0;
        };
        static gboolean on_due(gpointer slot_ptr);
        static gboolean on_idle(gpointer hold_ptr);
        Slot& slot(Wait wait) { return slots_[static_cast<std::size_t>(wait)]; }
        const Slot& slot(Wait wait) const { return slots_[static_cast<std::size_t>(wait)]; }

        InputOrder& order_;
        bool active_ = false;
        std::deque<GdkEvent*> held_;
        std::array<Slot, 6> slots_;
        guint idle_ = 0;
        std::int64_t started_us_ = 0;
        int questions_ = 0;
    };

    // A key, or a button press, that reaches the web view.
    static gboolean on_view_key(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_view_press(GtkWidget*, GdkEvent*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    // Every event, before the toolkit dispatches it (and before an input method's key snooper
    // takes a key), then on to the toolkit.
    static void on_event(GdkEvent*, gpointer);
    // What the input method said (before the page has it), and that none of it waits any more.
    void input_method_said(InputMethodOrder::Said said);
    void input_method_drained();

    using Pass = CopyLedger::Pass;
    static CopyLedger::Key identity(const GdkEventKey& key);
    // A key for the window the web view is in, or an event of the pointer (or a touch) in the
    // web view.
    bool gates(const GdkEvent& event) const;
    // Holds `event`, or hands it on; false when it is none of the input events held and has
    // not been handed on.
    bool gate(GdkEvent* event);
    // Hands `event` to the toolkit, which gives it to the input method and the web view.
    void dispatch(GdkEvent* event, Pass pass);
    // The input method holds a composition that is not committed yet.
    bool composing() const;
    // A composition is open and the operator has asked the input method for something it has
    // not answered yet (see CommitLedger).
    bool commit_due() const;
    bool key_down(guint16 code) const;
    // A button press now must wait: for keys, the input method, or a key's release.
    bool must_wait() const;
    // Limits that follow the page's and the input method's pace (see input_order.cpp's `Limit`s).
    guint press_answer_limit_ms() const;
    guint copies_limit_ms() const;
    // A button press is held, with each wait it must have.
    void start_hold();
    // Releases the held input once nothing it waits for is left.
    void release_when_free();
    void release();

    // The keys wait: the hold waits for the page to take the keys sent, if it lacks any. The page
    // is asked to answer once its count reaches the ledger's target, and looked at when the
    // stall's limit is due; it answers with `keys_answered`, or `keys_unanswered` is its end when
    // it does not answer the look by the window's limit.
    void wait_for_keys(std::int64_t now_us);
    void ask_when_reached();
    void look_at_count();
    void arm_stall_timer();
    void keys_due();
    // `busy`: the answer is a look's, and it came late (see Pace::late).
    void keys_answered(const CountQuestion::Answer& answer, bool busy);
    void keys_unanswered();

    // The commit wait: for what was asked of an open composition (see CommitLedger).
    void wait_for_commit();
    // The input method answered (changed or ended its composition); `commit` when it committed.
    void composition_answered(bool commit);
    void commit_unanswered();

    // The copies wait: for the input method to put back (or keep) the keys it has.
    void wait_for_copies();
    // The input method put back (or kept) keys; `last`: the last it had.
    void copy_answered(bool last);
    void copies_put_back();
    void copies_unanswered();
    // Either way, the keys put back are the page's to take: the keys wait comes next.
    void copies_settled();

    // The key release wait: for the release of a key pressed before the held click; `key_released`
    // when one was handed on.
    void wait_for_key_release();
    void key_released();
    void key_release_unanswered();
    // The window lost the keyboard (a focus-out of its toplevel): the keys down are forgotten.
    void focus_left(const GdkEvent& event);

    // The composition end wait. `end_composition` ends an open composition before a click is
    // handed on; true when the page is still to end it, or may have a change of it on its way,
    // and the click waits for that.
    bool end_composition();
    // The input method changed or ended its composition.
    void composition_changed();
    // The page is to end its compositions; it is looked at when its limit is due (from its last
    // input taken), and answers with `composition_looked`, or `composition_end_unanswered` is the
    // end when it does not answer the look by the window's limit.
    void wait_for_composition_end();
    void arm_composition_timer();
    void composition_end_due();
    void composition_looked(const CountQuestion::Answer& answer, bool busy);
    void composition_ended(const CountQuestion::Answer& answer);
    void composition_end_unanswered();

    // The press wait: a button press handed on to the web view; the keys after it wait until
    // the page has it, or its answer is due by the window's limit.
    void press_sent(guint button);
    void ask_pressed();
    void wait_for_press();
    // The page's answer about its mousedowns to a question with its own limit of `limit_ms`.
    void press_answered(const CountQuestion::Answer& answer, guint limit_ms);
    // The page answered nothing about the presses by the window's limit: they are written off.
    void press_unanswered();
    void forget_presses();
    // No press handed on is untaken by the page and none is held: the input method's updates that
    // waited behind the clicks go on.
    void presses_taken();

    // First: the web view outlives every other member (they use it until they go).
    const ObjectRef<WebKitWebView> view_ref_;
    WebKitWebView* const view_;
    KeyLedger ledger_;
    // How long the page took lately to answer the window's questions (its looks, and its
    // mousedowns after the presses handed on).
    Pace page_pace_;
    // The event the gate is handing to the toolkit now, and whether it reached the web view.
    GdkEvent* dispatching_ = nullptr;
    bool reached_view_ = false;
    // The web view's input method context, which hands the input method's updates on in their place.
    InputMethodOrder input_method_;
    // The input method changed its composition apart from a key the window handed on since the
    // last click.
    bool composition_changed_apart_ = false;
    // The page's count of the key and composition events it took, at its last answer (-1: none
    // yet in this document), and whether it goes on taking input while a click waits for it to
    // end its compositions.
    std::int64_t page_events_ = -1;
    Progress composition_progress_;
    // The presses handed on, and the question for the page's count of them (its mousedowns).
    CountQuestion press_question_;
    PressLedger presses_;
    bool press_in_flight_ = false;
    // The display's time of the last press handed on (a key stamped earlier was typed before it).
    guint32 press_time_ = 0;
    // The keys typed and handed on (an input method's copy is told from them), and the ones the
    // input method has and has not put back (nor kept) yet.
    CopyLedger copies_;
    // What the operator asked of the input method (a commit, a key after its last change).
    CommitLedger commits_;
    // The keys (their codes, modifiers apart) pressed and handed on whose release has not come.
    std::vector<guint16> keys_down_;
    // Last: it is cleared (its timers and questions gone) before the rest goes.
    Hold hold_;
};

}  // namespace installer_ui::shell
