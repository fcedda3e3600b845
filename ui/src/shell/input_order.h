#pragma once
// Keeps the operator's clicks behind the keys typed before them.
//
// WebKit hands the page one key at a time and sends the next only once the page has taken the
// one before, but it sends a mouse button at once. On a machine busy with other work the keys
// wait in the window, the click reaches the page first and moves the focus, and the end of the
// text lands in the field that was clicked. So a button press that comes while keys the web
// view was given are still untaken is held here, with every input event that follows it, until
// the page has taken those keys; then all of them go on, in the order they came.
//
// The page counts the keys it takes in a script world of its own (no page script sees or
// changes the count); the window counts the keys it hands on and asks the page for its count
// while a click is held. A key the page never sees (one an input method keeps, say) would hold
// clicks for ever, so a hold also ends once the page has taken no key for `stall_limit_us`.
#include <cstdint>
#include <deque>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace installer_ui::shell {

// The counting, apart from the toolkit.
class KeyLedger {
public:
    enum class Verdict { pass, hold };
    // A key press or release handed on to the web view.
    void key_sent() { ++sent_; }
    // A button press: held unless the page is known to have taken every key sent.
    Verdict button_pressed() const { return sent_ == confirmed_ ? Verdict::pass : Verdict::hold; }
    // A hold starts: its questions are asked from `now_us` on.
    void hold_started(std::int64_t now_us) {
        last_answer_ = -1;
        last_progress_us_ = now_us;
    }
    // The page's count of the keys it has taken, answered at `now_us`. True when the hold ends:
    // the page has taken every key sent, or none for `stall_limit_us` (the keys it lacks are
    // written off, so that later clicks are not held for them).
    bool page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t stall_limit_us);
    // A new document counts from zero.
    void reset() { *this = KeyLedger(); }
    // Keys the page is still to take, as far as its last answer tells.
    std::int64_t untaken(std::int64_t page_count) const { return sent_ - offset_ - page_count; }

private:
    std::int64_t sent_ = 0;
    std::int64_t confirmed_ = 0;  // `sent_` when the page was last seen to have taken them all
    std::int64_t offset_ = 0;     // keys sent that the page never counted
    std::int64_t last_answer_ = -1;
    std::int64_t last_progress_us_ = 0;
};

class InputOrder {
public:
    // Watches `view`'s input events and puts the page's counter into `content`.
    InputOrder(WebKitWebView* view, WebKitUserContentManager* content);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    static constexpr std::int64_t stall_limit_us = 1'000'000;

private:
    static gboolean on_key(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_pointer(GtkWidget*, GdkEvent*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_answer(GObject*, GAsyncResult*, gpointer);
    static gboolean on_ask_again(gpointer);

    bool is_second_pass(const GdkEventKey& key) const;
    void remember(const GdkEventKey& key);
    void hold(GdkEvent* event);
    void start_hold();
    void ask_page();
    void release();
    void drop_held();

    WebKitWebView* view_;
    KeyLedger ledger_;
    std::deque<GdkEvent*> held_;
    bool holding_ = false;
    bool replaying_ = false;
    bool asking_ = false;
    std::int64_t hold_start_us_ = 0;
    guint timer_ = 0;
    GCancellable* cancellable_;
    // WebKit hands a key the page did not handle back to the toolkit (so that the window's own
    // shortcuts see it): that second pass of a key already counted is recognised by these.
    struct KeySeen {
        GdkEventType type;
        guint32 time;
        guint16 code;
        guint state;
    };
    KeySeen recent_[32]{};
    std::size_t next_recent_ = 0;
};

}  // namespace installer_ui::shell
