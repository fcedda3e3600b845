#include "shell/input_order.h"

#include <algorithm>
#include <utility>

#include "shell/input_order_seams.h"
#include "util/log.h"

namespace installer_ui::shell {

QV_LOG_TARGET("installer_ui::shell::input_order")

namespace {

// How long a click waits for a composition to be committed: the commit an operator asks for
// comes within a few hundred ms (a composing engine that runs as a script of its own).
constexpr guint composition_wait_ms = 600;
// How long keys typed after a click wait at most for the page to take the click: a press the
// page never gets (one on a disabled control, say) lets the keys go after this.
constexpr int press_wait_ms = 300;
// How long a click waits at most for the input method to put back the keys typed before it.
constexpr guint copies_wait_ms = 600;
// Keys typed lately whose put-back copy may still come, at most: an input method puts a key back
// within moments.
constexpr std::size_t keys_typed_remembered = 256;
// Keys an input method may still put back, at most.
constexpr std::size_t copies_remembered = 256;

template <typename T>
void remember(std::deque<T>& seen, const T& item, std::size_t limit) {
    seen.push_back(item);
    if (seen.size() > limit) seen.pop_front();
}

// The state bits of a key that an input method may add to its put-back copy: all but the
// modifiers and the keyboard group.
constexpr guint input_method_bits = ~(guint{GDK_MODIFIER_MASK} | (3u << 13));

bool is_key(const GdkEvent& event) { return event.type == GDK_KEY_PRESS || event.type == GDK_KEY_RELEASE; }

// The test seams' faults, each made once.
bool lose_press_answer = false;
bool load_in_hold = false;

}  // namespace

void input_order_seams::lose_next_press_answer() { lose_press_answer = true; }
void input_order_seams::commit_a_load_in_the_next_hold() { load_in_hold = true; }

InputOrder::InputOrder(WebKitWebView* view, WebKitUserContentManager* content)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      target_question_(view_, CountQuestion::Kind::keys),
      count_question_(view_, CountQuestion::Kind::keys),
      press_question_(view_, CountQuestion::Kind::presses) {
    add_page_counter(content);
    // What reaches the web view (before its own handlers, which hand the events on to the page).
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&InputOrder::on_view_key), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(&InputOrder::on_view_key), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&InputOrder::on_view_press), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&InputOrder::on_load_changed), this);
    gdk_event_handler_set(&InputOrder::on_event, this, nullptr);
    // Connected after WebKit's own handlers: by then the page has been given the commit.
    if (WebKitInputMethodContext* context = webkit_web_view_get_input_method_context(view_)) {
        input_method_ = WEBKIT_INPUT_METHOD_CONTEXT(g_object_ref(context));
        g_signal_connect(input_method_, "preedit-finished", G_CALLBACK(&InputOrder::on_composed), this);
        g_signal_connect(input_method_, "committed", G_CALLBACK(&InputOrder::on_committed), this);
        g_signal_connect(input_method_, "preedit-changed", G_CALLBACK(&InputOrder::on_preedit_changed), this);
    }
}

InputOrder::~InputOrder() {
    // The toolkit's own dispatch again.
    gdk_event_handler_set(+[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    forget_waits();
    forget_presses();
    g_signal_handlers_disconnect_by_data(view_, this);
    if (input_method_ != nullptr) {
        g_signal_handlers_disconnect_by_data(input_method_, this);
        g_object_unref(input_method_);
    }
    drop_held();
    g_object_unref(view_);
}

InputOrder::KeySeen InputOrder::identity(const GdkEventKey& key) {
    return {key.type, key.time, key.hardware_keycode, key.state};
}

bool InputOrder::gates(const GdkEvent& event) const {
    if (event.any.window == nullptr) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    return gtk_widget_is_toplevel(top) && gdk_window_get_toplevel(event.any.window) == gtk_widget_get_window(top);
}

void InputOrder::on_event(GdkEvent* event, gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    if (!self->gates(*event) || !self->gate(event)) gtk_main_do_event(event);
}

bool InputOrder::gate(GdkEvent* event) {
    switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
        // An input method's put-back copy of a key was typed before anything held now.
        const Pass pass = passed_before(event->key);
        if (pass == Pass::typed && holding_) {
            hold(event);
        } else if (pass == Pass::typed && press_in_flight_) {
            // The press handed on just now is the page's to take before the keys after it.
            hold(event);
            start_press_hold();
        } else {
            dispatch(event, pass);
        }
        return true;
    }
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
        if (holding_) {
            hold(event);
            return true;
        }
        forget_stale_copies();
        // A commit key typed with nothing to commit asks for nothing any more.
        if (!composing()) commit_asked_ = false;
        if (must_wait()) {
            hold(event);
            start_hold();
            return true;
        }
        end_composition();
        dispatch(event, Pass::typed);
        return true;
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
        if (!holding_) return false;
        hold(event);
        return true;
    default:
        return false;
    }
}

void InputOrder::dispatch(GdkEvent* event, Pass pass) {
    const bool key = is_key(*event);
    // As given: an input method may mark the event while the toolkit dispatches it.
    const KeySeen seen = key ? identity(event->key) : KeySeen{};
    if (key && pass == Pass::typed) {
        remember(keys_typed_, seen, keys_typed_remembered);
        if (event->type == GDK_KEY_PRESS) {
            ++presses_typed_;
            const guint keyval = event->key.keyval;
            if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter) commit_asked_ = true;
        }
    }
    GdkEvent* outer = std::exchange(dispatching_, event);
    const bool outer_reached = std::exchange(reached_view_, false);
    gtk_main_do_event(event);
    const bool reached = std::exchange(reached_view_, outer_reached);
    dispatching_ = outer;
    if (!key) return;
    if (pass == Pass::input_method_copy) {
        copy_came(seen);
    } else if (!reached || puts_keys_back_) {
        // The input method has the key (its key snooper took it before the web view), or lets
        // keys through before it is done with them and puts back each one it does not keep:
        // until it answers, the key is not the page's to take.
        not_put_back_.push_back({seen, g_get_monotonic_time()});
        if (not_put_back_.size() > copies_remembered) not_put_back_.pop_front();
    }
}

gboolean InputOrder::on_view_key(GtkWidget*, GdkEvent* event, gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    // A key that reaches the web view other than from the gate's own dispatch is WebKit's
    // hand-back of a key the page did not handle: the page has had it.
    if (event != self->dispatching_) return FALSE;
    self->reached_view_ = true;
    // WebKit gives the page every release that reaches the web view, each pass of it, and
    // nothing else of the key for certain: an input method may keep a press, or turn it into
    // a composition, and it makes the page's keydown.
    if (event->type == GDK_KEY_RELEASE) self->ledger_.key_sent();
    return FALSE;
}

gboolean InputOrder::on_view_press(GtkWidget*, GdkEvent* event, gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    if (event == self->dispatching_ && event->type == GDK_BUTTON_PRESS) self->press_sent(event->button.button);
    return FALSE;
}

bool InputOrder::same_key(const KeySeen& a, const KeySeen& b) {
    return a.type == b.type && a.time == b.time && a.code == b.code &&
           (a.state & ~input_method_bits) == (b.state & ~input_method_bits);
}

InputOrder::Pass InputOrder::pass_of(const std::deque<KeySeen>& typed, const KeySeen& key) {
    for (auto it = typed.rbegin(); it != typed.rend(); ++it)
        if (same_key(*it, key) && (key.state & input_method_bits & ~it->state) != 0) return Pass::input_method_copy;
    return Pass::typed;
}

InputOrder::Pass InputOrder::passed_before(const GdkEventKey& key) const { return pass_of(keys_typed_, identity(key)); }

void InputOrder::copy_came(const KeySeen& copy) {
    puts_keys_back_ = true;
    // The input method answers the keys in the order they came: the keys before this one that
    // it has not put back, it kept.
    auto it = std::find_if(not_put_back_.begin(), not_put_back_.end(),
                           [&](const HandedOn& k) { return same_key(k.key, copy); });
    if (it == not_put_back_.end()) return;
    not_put_back_.erase(not_put_back_.begin(), it + 1);
    if (not_put_back_.empty() && copies_timer_ != 0) copies_settled(false);
}

void InputOrder::forget_stale_copies() {
    // A key the input method kept, with none after it to tell, is not waited for again. Aged
    // from when it was handed on: a key held long is handed on long after it was typed.
    const std::int64_t now = g_get_monotonic_time();
    while (!not_put_back_.empty() && now - not_put_back_.front().handed_us > std::int64_t{copies_wait_ms} * 1000)
        not_put_back_.pop_front();
}

void InputOrder::input_method_kept() {
    // It answers the keys in the order they came: the oldest press it has is the one it kept.
    auto press = std::find_if(not_put_back_.begin(), not_put_back_.end(),
                              [](const HandedOn& k) { return k.key.type == GDK_KEY_PRESS; });
    if (press == not_put_back_.end()) return;
    not_put_back_.erase(not_put_back_.begin(), press + 1);
    if (not_put_back_.empty() && copies_timer_ != 0) copies_settled(false);
}

void InputOrder::copies_settled(bool timed_out) {
    if (copies_timer_ != 0) g_source_remove(copies_timer_);
    copies_timer_ = 0;
    if (timed_out) {
        QV_DEBUG("a click waited {} ms; the input method put back {} keys typed before it too late: the click goes on",
                 copies_wait_ms, not_put_back_.size());
        not_put_back_.clear();
    } else {
        QV_DEBUG("a click waited {} ms for the input method to put back the keys typed before it",
                 (g_get_monotonic_time() - hold_start_us_) / 1000);
    }
    // The keys put back are now the page's to take.
    if (!keys_waiting_) wait_for_keys(g_get_monotonic_time());
    release_when_free();
}

gboolean InputOrder::on_copies_due(gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->copies_timer_ = 0;
    self->copies_settled(true);
    return G_SOURCE_REMOVE;
}

void InputOrder::hold(GdkEvent* event) { held_.push_back(gdk_event_copy(event)); }

bool InputOrder::composing() const {
    if (input_method_ == nullptr) return false;
    char* text = nullptr;
    webkit_input_method_context_get_preedit(input_method_, &text, nullptr, nullptr);
    bool open = text != nullptr && *text != '\0';
    g_free(text);
    return open;
}

void InputOrder::end_composition() {
    // As a text field of the toolkit does at a click: a composition the operator asked nothing
    // more of ends in its field (a dead key waiting for its letter among them, which the input
    // method does not show), and the keys after the click start afresh.
    if (input_method_ != nullptr) webkit_input_method_context_reset(input_method_);
}

bool InputOrder::commit_due() const {
    return (commit_asked_ || presses_typed_ > presses_answered_) && composing();
}

bool InputOrder::must_wait() const {
    return ledger_.button_pressed() == KeyLedger::Verdict::hold || !not_put_back_.empty() || commit_due();
}

void InputOrder::start_hold() {
    holding_ = true;
    hold_start_us_ = g_get_monotonic_time();
    questions_ = 0;
    wait_for_keys(hold_start_us_);
    // A click takes the composition away from its field: what the operator typed before it and
    // the input method has not committed yet (a commit asked for with Return, say) waits.
    if (commit_due()) composition_timer_ = g_timeout_add(composition_wait_ms, &InputOrder::on_composition_due, this);
    if (!not_put_back_.empty()) copies_timer_ = g_timeout_add(copies_wait_ms, &InputOrder::on_copies_due, this);
}

void InputOrder::wait_for_keys(std::int64_t now_us) {
    keys_waiting_ = ledger_.button_pressed() == KeyLedger::Verdict::hold;
    if (!keys_waiting_) return;
    ledger_.hold_started(now_us);
    ask_when_reached();
    arm_stall_timer();
    if (std::exchange(load_in_hold, false))
        g_idle_add(+[](gpointer self) -> gboolean {
            on_load_changed(nullptr, WEBKIT_LOAD_COMMITTED, self);
            return G_SOURCE_REMOVE;
        }, this);
}

void InputOrder::composition_answered(bool commit) {
    presses_answered_ = presses_typed_;
    input_method_kept();
    // A commit asked for is waited for; a change of the composition answers any other key.
    if (commit) commit_asked_ = false;
    if (!holding_ || composition_timer_ == 0 || commit_asked_) return;
    g_source_remove(composition_timer_);
    composition_timer_ = 0;
    QV_DEBUG("a click waited {} ms for the input method's {}", (g_get_monotonic_time() - hold_start_us_) / 1000,
             commit ? "commit" : "answer");
    // Not inside the input method's signal: letting the click go resets the input method.
    if (idle_ == 0) idle_ = g_idle_add(&InputOrder::on_idle_release, this);
}

void InputOrder::on_composed(WebKitInputMethodContext*, gpointer self_ptr) {
    static_cast<InputOrder*>(self_ptr)->composition_answered(true);
}

void InputOrder::on_committed(WebKitInputMethodContext*, const char*, gpointer self_ptr) {
    static_cast<InputOrder*>(self_ptr)->composition_answered(true);
}

void InputOrder::on_preedit_changed(WebKitInputMethodContext*, gpointer self_ptr) {
    static_cast<InputOrder*>(self_ptr)->composition_answered(false);
}

gboolean InputOrder::on_composition_due(gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->composition_timer_ = 0;
    QV_DEBUG("a click waited {} ms; the input method committed nothing: the click goes on", composition_wait_ms);
    // What it was asked is written off: the click does not wait for it again.
    self->commit_asked_ = false;
    self->presses_answered_ = self->presses_typed_;
    self->release_when_free();
    return G_SOURCE_REMOVE;
}

gboolean InputOrder::on_idle_release(gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->idle_ = 0;
    if (self->holding_) self->release_when_free();
    return G_SOURCE_REMOVE;
}

void InputOrder::ask_when_reached() {
    ++questions_;
    target_question_.ask(ledger_.target(), 0, [this](const CountQuestion::Answer& answer) { answered(answer); });
}

void InputOrder::look_at_count() {
    // The count now: the answer comes at once.
    if (count_question_.open()) return;
    ++questions_;
    count_question_.ask(0, 0, [this](const CountQuestion::Answer& answer) { answered(answer); });
}

void InputOrder::arm_stall_timer() {
    if (stall_timer_ != 0) g_source_remove(stall_timer_);
    std::int64_t due_us = ledger_.last_progress_us() + stall_limit_us - g_get_monotonic_time();
    stall_timer_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(due_us / 1000, 1)), &InputOrder::on_stall_due, this);
}

gboolean InputOrder::on_stall_due(gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->stall_timer_ = 0;
    self->look_at_count();
    return G_SOURCE_REMOVE;
}

void InputOrder::answered(const CountQuestion::Answer& answer) {
    if (!holding_) return;
    std::int64_t now = g_get_monotonic_time();
    if (!answer.count) {
        // No counter to ask (a document on its way in): nothing to wait for that can be known.
        QV_DEBUG("the page could not count its keys ({}); the held input goes on", answer.error);
        forget_key_questions();
        ledger_.reset();
        keys_waiting_ = false;
        release_when_free();
        return;
    }
    const std::int64_t count = *answer.count;
    std::int64_t untaken = ledger_.untaken(count);
    if (!ledger_.page_answered(count, now, stall_limit_us)) {
        // Still short: the count moved (the stall is due a limit after it) or the target grew.
        if (!target_question_.open()) ask_when_reached();
        arm_stall_timer();
        return;
    }
    forget_key_questions();
    std::int64_t waited_ms = (now - hold_start_us_) / 1000;
    if (untaken > 0) {
        QV_DEBUG("a click waited {} ms; the page took no key for {} ms and {} keys never reached it: the click goes on "
                 "(the page was asked {} times)",
                 waited_ms, stall_limit_us / 1000, untaken, questions_);
    } else {
        QV_DEBUG("a click waited {} ms for the keys typed before it (the page was asked {} times)", waited_ms, questions_);
    }
    keys_waiting_ = false;
    release_when_free();
}

void InputOrder::press_sent(guint button) {
    // The page gets a mousedown for the main three buttons.
    if (button < 1 || button > 3) return;
    presses_.press_sent();
    press_in_flight_ = true;
    if (!press_question_.open()) ask_pressed();
}

void InputOrder::ask_pressed() {
    presses_.asked();
    ++questions_;
    press_question_.ask(presses_.target(), press_wait_ms, [this](const CountQuestion::Answer& answer) {
        // (The test seam loses the number, as a failed call does.)
        press_answered(std::exchange(lose_press_answer, false) ? std::nullopt : answer.count);
    });
}

void InputOrder::start_press_hold() {
    holding_ = true;
    press_waiting_ = true;
    hold_start_us_ = g_get_monotonic_time();
}

void InputOrder::press_answered(std::optional<std::int64_t> count) {
    const bool waited = press_waiting_;
    if (!count) {
        // No counter (a document on its way in): nothing to wait for that can be known.
        forget_presses();
    } else {
        if (!presses_.page_answered(*count, g_get_monotonic_time(), late_press_credit_us))
            QV_DEBUG("the page took no click for {} ms; the keys after it go on", press_wait_ms);
        if (presses_.sent_since_asked()) {
            ask_pressed();
            return;
        }
        press_in_flight_ = false;
    }
    if (!waited) return;
    press_waiting_ = false;
    QV_DEBUG("keys waited {} ms for the click before them", (g_get_monotonic_time() - hold_start_us_) / 1000);
    release_when_free();
}

void InputOrder::forget_presses() {
    press_question_.cancel();
    presses_ = PressLedger();
    press_in_flight_ = false;
    press_waiting_ = false;
}

void InputOrder::forget_key_questions() {
    target_question_.cancel();
    count_question_.cancel();
    if (stall_timer_ != 0) g_source_remove(stall_timer_);
    stall_timer_ = 0;
}

void InputOrder::forget_waits() {
    forget_key_questions();
    for (guint* source : {&composition_timer_, &copies_timer_, &idle_}) {
        if (*source != 0) g_source_remove(*source);
        *source = 0;
    }
    keys_waiting_ = false;
    press_waiting_ = false;
}

void InputOrder::release_when_free() {
    if (holding_ && !keys_waiting_ && !press_waiting_ && composition_timer_ == 0 && copies_timer_ == 0) release();
}

void InputOrder::release() {
    holding_ = false;
    bool left_out_press = false;
    while (!held_.empty()) {
        GdkEvent* event = held_.front();
        // Keys handed on just now, before this press, are the page's to take first.
        if ((event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN) && must_wait()) {
            start_hold();
            return;
        }
        // And a press handed on just now is the page's to take before the keys after it.
        if (is_key(*event) && press_in_flight_) {
            start_press_hold();
            return;
        }
        held_.pop_front();
        // A double or triple click comes as presses and then one press of its own kind; WebKit
        // leaves out the plain press right before that one, which it finds in the toolkit's
        // queue. Here the queue is this one, so the press is left out here.
        bool before_multi_click = (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) &&
                                  !held_.empty() &&
                                  (held_.front()->type == GDK_2BUTTON_PRESS || held_.front()->type == GDK_3BUTTON_PRESS);
        if (!before_multi_click) {
            if (event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN) end_composition();
            dispatch(event, Pass::typed);
            if (left_out_press) press_sent(event->button.button);
        }
        left_out_press = before_multi_click && event->type == GDK_BUTTON_PRESS;
        gdk_event_free(event);
    }
}

void InputOrder::drop_held() {
    for (GdkEvent* event : held_) gdk_event_free(event);
    held_.clear();
}

void InputOrder::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: its counter starts from zero, and what the old one was to answer or be
    // given is no longer its.
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->forget_waits();
    self->forget_presses();
    self->not_put_back_.clear();
    self->ledger_.reset();
    self->commit_asked_ = false;
    if (self->holding_) {
        QV_DEBUG("a new document came in; {} held input events are dropped", self->held_.size());
        self->holding_ = false;
        self->drop_held();
    }
}

}  // namespace installer_ui::shell
