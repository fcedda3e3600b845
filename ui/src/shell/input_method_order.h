#pragma once
// The window's own input method context for the web view: the toolkit's (a GtkIMMulticontext,
// which picks the input method the desktop has: GTK's own, ibus, the compositor's), through which
// the window decides when WebKit sees each of its updates.
//
// WebKit sends the page each change of a composition, and each commit that does not ride with a
// key, the moment the input method makes it, ahead of keys it still holds for a page that is
// behind (see input_method_queue.h): a dead key's accent, typed after `abc` on a page slow to take
// its keys, would land before the `c`. Here each update waits until the page has taken the keys
// handed on before it (UpdateQueue), and goes on then, in order; a plain key's commit, which
// WebKit gives the page as that key's text, goes with its key as before. The page is asked, as the
// click hold asks it (page_counter.h), to answer once its count of keyups reaches the oldest
// update's; a page that takes no key for the wait's limit has its updates go on then.
//
// The compositor's own input method (text-input, on GNOME's session) composes keys that never
// pass the window: its updates go on at once, but those it makes once a click has come to the
// window wait behind that click until the page has had its mousedown (`click_came`,
// `clicks_taken`). The keys typed right after a click, while the window holds it for the keys
// before it, would otherwise compose in the old field, and WebKit would take the focus back there
// for the rest of the word. As a toolkit field does when a click takes its focus, the composition
// open at the click ends there, so that those keys compose afresh.
//
// A click ends an open composition, as the toolkit's own fields do (`end_at_click`): when the input
// method drops it without a word (GTK's own, with a dead key waiting for its letter), the web view
// is told here that it ended.
#include <cstdint>
#include <functional>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/input_ledgers.h"
#include "shell/input_method_queue.h"
#include "shell/object_ref.h"
#include "shell/page_counter.h"

namespace installer_ui::shell {

class InputMethodOrder {
public:
    // What the input method said, as it says it (before the page has it).
    enum class Said { changed, ended, committed };
    struct Hooks {
        std::function<void(Said)> said;
        // No update waits any more.
        std::function<void()> drained;
    };
    // Gives `view` the window's context. `keys` is the ledger of the key releases handed on (its
    // target is what the page's count must reach to have them all); `page_pace` what the page
    // took lately to answer, which the wait's limit follows.
    InputMethodOrder(WebKitWebView* view, const KeyLedger& keys, const Pace& page_pace, Hooks hooks);
    ~InputMethodOrder();
    InputMethodOrder(const InputMethodOrder&) = delete;
    InputMethodOrder& operator=(const InputMethodOrder&) = delete;

    // The input method holds a composition that is not committed yet.
    bool composing() const;
    // Updates wait for the page.
    bool waiting() const { return !queue_.empty(); }
    // A click came and the page has not had its mousedown yet (see click_came).
    bool behind_click() const { return after_click_.behind_click(); }
    // Updates went on from the queue since the last look: WebKit may hand a click to the page
    // ahead of them, so the click waits until the page has ended the compositions it was given.
    bool take_sent_late() { return std::exchange(sent_late_, false); }
    // The compositions the page was given in this document (each ends there once).
    std::int64_t compositions_given() const { return compositions_given_; }
    // Resets the input method at a click. True when it dropped, without a word, a composition the
    // page has been given: the web view is told it ended.
    bool end_at_click();
    // Every update waiting for the page's keys goes on now (WebKit resets the input method).
    void flush();
    // A button press came to the window (held or not). `commit_due`: the operator asked the input
    // method for a commit it has not made yet, which the click waits for and which goes before it.
    void click_came(bool commit_due);
    // The window handed a press on to the web view.
    void press_handed_on();
    // The page has had the mousedown of every press that came (or they were written off): what
    // the compositor's input method said since goes on.
    void clicks_taken();
    // The page's count of its keyups, seen by the click hold.
    void page_counted(std::int64_t count);
    // A new document: what waited was the old one's.
    void new_document();

    // The context's side (input_method_order.cpp's GObject).
    struct Context;
    void input_method_said(Said said, const char* text);

private:
    void ask_page();
    void page_answered(const CountQuestion::Answer& answer);
    void give_up(const char* why);
    void sent_one();
    // The input method is the compositor's (its updates come apart from the keys the window sees).
    bool compositor_composes() const;
    static gboolean on_unanswered(gpointer self);

    // First: the web view, then the context, outlive every other member (they use them until
    // they go). The web view holds the context too.
    const ObjectRef<WebKitWebView> view_ref_;
    WebKitWebView* const view_;
    const ObjectRef<Context> context_ref_;
    Context* const context_;
    const KeyLedger& keys_;
    const Pace& page_pace_;
    Hooks hooks_;
    UpdateQueue queue_;
    // The compositor's updates around a click; whether the input method was reset at the click
    // already.
    ClickQueue after_click_;
    bool reset_at_click_ = false;
    CountQuestion question_;
    std::int64_t last_count_ = -1;
    std::int64_t compositions_given_ = 0;
    bool sent_late_ = false;
    guint unanswered_ = 0;
};

}  // namespace installer_ui::shell
