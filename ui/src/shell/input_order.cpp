#include "shell/input_order.h"

#include <algorithm>
#include <utility>

#include "util/log.h"
#ifdef QV_INPUT_ORDER_SEAMS
#include "shell/input_order_seams.h"
#endif

namespace installer_ui::shell {

QV_LOG_TARGET("installer_ui::shell::input_order")

namespace {

// Each limit of the hold follows what the page, or the input method, was seen to take lately:
// twice its longest answer (see Pace), from the floor given here (a machine at rest) up to a
// ceiling (no operator waits longer for a slow page).
struct Limit {
    std::int64_t floor_us, ceiling_us;
    std::int64_t us(const Pace& pace) const { return pace.limit_us(floor_us, ceiling_us); }
    guint ms(const Pace& pace) const { return static_cast<guint>(us(pace) / 1000); }
};
// How long the page may take no key, answering at its usual pace, before the keys it lacks are
// written off.
constexpr Limit stall_limit{1'000'000, 4'000'000};
// How long a click waits for a composition to be committed: the commit an operator asks for
// comes within a few hundred ms (a composing engine that runs as a script of its own).
constexpr Limit commit_limit{600'000, 3'000'000};
// How long the page has to answer the window at all (the page's own limits are timers of its
// main thread, which does not run during a long script or layout, or in a stopped web process):
// a look at its count of keys at the stall's limit, and its answer about a click after the
// page's own limit for that. Unanswered by then, what the wait is for is written off and the
// held input goes on.
constexpr Limit answer_limit{1'000'000, 4'000'000};
// How long keys typed after a click wait for the page to take the click, by the page's own clock:
// a press the page never gets (one on a disabled control, say) lets the keys go after this.
constexpr Limit press_limit{300'000, 3'000'000};
// How long the page may take no input, answering at its usual pace, while a click waits for it
// to end its compositions (one that the input method dropped, those it was given late).
constexpr Limit composition_end_limit{600'000, 3'000'000};
// A look at the page's count answered later than this (and than its quickest answers lately
// allow) finds the page running, busy with a key or a layout: no stall, for as long as this
// after the last key it took.
constexpr std::int64_t busy_answer_us = 150'000;
constexpr std::int64_t busy_limit_us = 6'000'000;
// How long a click waits at most for the release of a key pressed before it (a key held down
// while clicking, or a key whose release the display gives after the click's press): the
// display's, which no pace of the page or the input method tells.
constexpr guint release_wait_ms = 1000;

// The state bits of a key that an input method does not add to its put-back copy: the modifiers
// and the keyboard group.
static_assert(CopyLedger::modifier_bits == (guint{GDK_MODIFIER_MASK} | (3u << 13)));

bool is_key(const GdkEvent& event) { return event.type == GDK_KEY_PRESS || event.type == GDK_KEY_RELEASE; }
bool is_press(const GdkEvent& event) { return event.type == GDK_BUTTON_PRESS || event.type == GDK_TOUCH_BEGIN; }

// A key the display stamped earlier than a press at `press_time`: typed before that click, however
// late it came (the compositor's input method hands a key on after its round trip, a click at
// once). An event without a time (0, as some virtual keyboards send) tells nothing.
bool typed_before(const GdkEvent& key, guint32 press_time) {
    return is_key(key) && key.key.time != 0 && press_time != 0 && static_cast<gint32>(key.key.time - press_time) < 0;
}

// A key that asks an input method to commit its composition.
bool is_commit_key(guint keyval) {
    return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
}

#ifdef QV_INPUT_ORDER_SEAMS
// The test seams' faults, each made once. Only the test programs' build of this file has them
// (QV_INPUT_ORDER_SEAMS, see ui/tests/CMakeLists.txt); the installer's has none.
bool lose_press_answer = false;
bool load_in_hold = false;
#endif

}  // namespace

#ifdef QV_INPUT_ORDER_SEAMS
void input_order_seams::lose_next_press_answer() { lose_press_answer = true; }
void input_order_seams::commit_a_load_in_the_next_hold() { load_in_hold = true; }
#endif

InputOrder::InputOrder(WebKitWebView* view, WebKitUserContentManager* content)
    : view_ref_(ObjectRef<WebKitWebView>::take(view)),
      view_(view_ref_.get()),
      input_method_(view_, ledger_, page_pace_,
                    {[this](InputMethodOrder::Said said) { input_method_said(said); },
                     [this] { input_method_drained(); }}),
      press_question_(view_, CountQuestion::Kind::presses),
      hold_(*this, view_) {
    add_page_counter(content);
    // What reaches the web view (before its own handlers, which hand the events on to the page).
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&InputOrder::on_view_key), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(&InputOrder::on_view_key), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&InputOrder::on_view_press), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&InputOrder::on_load_changed), this);
    gdk_event_handler_set(&InputOrder::on_event, this, nullptr);
}

InputOrder::~InputOrder() {
    // The toolkit's own dispatch again.
    gdk_event_handler_set(+[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    hold_.clear();
    forget_presses();
    g_signal_handlers_disconnect_by_data(view_, this);
}

InputOrder::Hold::Hold(InputOrder& order, WebKitWebView* view)
    : keys_reached(view, CountQuestion::Kind::keys),
      keys_now(view, CountQuestion::Kind::keys),
      composition_ended(view, CountQuestion::Kind::compositions),
      composition_look(view, CountQuestion::Kind::keys),
      order_(order),
      slots_{{{this, Wait::keys},
               {this, Wait::press},
               {this, Wait::commit},
               {this, Wait::copies},
               {this, Wait::composition_end},
               {this, Wait::key_release}}} {}

void InputOrder::Hold::start() {
    active_ = true;
    started_us_ = g_get_monotonic_time();
    questions_ = 0;
}

void InputOrder::Hold::keep(GdkEvent* event) {
    // A key typed before a held press, which came after it, goes before it (and after the keys
    // held before it).
    auto at = held_.end();
    if (is_key(*event))
        at = std::ranges::find_if(held_, [event](const GdkEvent* e) { return is_press(*e) && typed_before(*event, gdk_event_get_time(e)); });
    held_.insert(at, gdk_event_copy(event));
}

bool InputOrder::Hold::holds_press() const {
    return std::ranges::any_of(held_, [](const GdkEvent* e) { return e->type == GDK_BUTTON_PRESS || e->type == GDK_TOUCH_BEGIN; });
}

void InputOrder::Hold::wait_for(Wait wait, void (InputOrder::*on_due)(), guint limit_ms) {
    slot(wait).pending = true;
    slot(wait).on_due = on_due;
    if (limit_ms > 0) due_in(wait, limit_ms);
}

void InputOrder::Hold::due_in(Wait wait, guint ms) {
    Slot& s = slot(wait);
    if (s.timer != 0) g_source_remove(s.timer);
    s.timer = g_timeout_add(ms, &Hold::on_due, &s);
}

gboolean InputOrder::Hold::on_due(gpointer slot_ptr) {
    auto* s = static_cast<Slot*>(slot_ptr);
    s->timer = 0;
    (s->hold->order_.*(s->on_due))();
    return G_SOURCE_REMOVE;
}

bool InputOrder::Hold::done(Wait wait) {
    Slot& s = slot(wait);
    if (s.timer != 0) g_source_remove(s.timer);
    s.timer = 0;
    if (wait == Wait::keys) {
        keys_reached.cancel();
        keys_now.cancel();
    }
    if (wait == Wait::composition_end) {
        composition_ended.cancel();
        composition_look.cancel();
    }
    return std::exchange(s.pending, false);
}

bool InputOrder::Hold::free() const {
    return active_ && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pending; });
}

void InputOrder::Hold::release_later() {
    if (idle_ == 0) idle_ = g_idle_add(&Hold::on_idle, this);
}

gboolean InputOrder::Hold::on_idle(gpointer hold_ptr) {
    auto* hold = static_cast<Hold*>(hold_ptr);
    hold->idle_ = 0;
    hold->order_.release_when_free();
    return G_SOURCE_REMOVE;
}

void InputOrder::Hold::end() {
    for (Slot& s : slots_) done(s.wait);
    if (idle_ != 0) g_source_remove(idle_);
    idle_ = 0;
    active_ = false;
}

void InputOrder::Hold::clear() {
    end();
    for (GdkEvent* event : held_) gdk_event_free(event);
    held_.clear();
}

GdkEvent* InputOrder::Hold::take_next() {
    GdkEvent* event = held_.front();
    held_.pop_front();
    return event;
}

CopyLedger::Key InputOrder::identity(const GdkEventKey& key) {
    return {key.type == GDK_KEY_PRESS ? CopyLedger::Key::Kind::press : CopyLedger::Key::Kind::release, key.time,
            key.hardware_keycode, key.state};
}

bool InputOrder::gates(const GdkEvent& event) const {
    if (event.any.window == nullptr) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    if (!gtk_widget_is_toplevel(top) || gdk_window_get_toplevel(event.any.window) != gtk_widget_get_window(top))
        return false;
    // Keys come to the toplevel's window, whichever widget has the focus. A pointer's events come
    // to the window under it (or the one it pressed in): only the web view's own are the page's.
    // A press on the window's decorations (which GTK draws itself on Wayland) does not move the
    // page's focus, and held, it would reach the compositor too late to move or resize the window.
    if (is_key(event)) return true;
    GdkWindow* page = gtk_widget_get_window(GTK_WIDGET(view_));
    for (GdkWindow* w = event.any.window; w != nullptr; w = gdk_window_get_parent(w))
        if (w == page) return true;
    return false;
}

void InputOrder::on_event(GdkEvent* event, gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    if (event->type == GDK_FOCUS_CHANGE && !event->focus_change.in) self->focus_left(*event);
    if (!self->gates(*event) || !self->gate(event)) gtk_main_do_event(event);
}

void InputOrder::focus_left(const GdkEvent& event) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    if (event.any.window == nullptr || !gtk_widget_is_toplevel(top) ||
        gdk_window_get_toplevel(event.any.window) != gtk_widget_get_window(top))
        return;
    // The keyboard went to another window (a dialog a key opened, another client): the releases
    // of the keys down now go there, and no click waits for them.
    keys_down_.clear();
    if (!hold_.done(Hold::Wait::key_release)) return;
    QV_DEBUG("a click waited {} ms for the release of a key pressed before it; the keyboard went to another window",
             hold_.waited_ms());
    hold_.release_later();
}

bool InputOrder::gate(GdkEvent* event) {
    switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
        // An input method's put-back copy of a key was typed before anything held now.
        const Pass pass = copies_.pass_of(identity(event->key));
        if (pass == Pass::typed && event->type == GDK_KEY_RELEASE && hold_.waits_for(Hold::Wait::key_release) &&
            key_down(event->key.hardware_keycode)) {
            // The end of a key handed on before the click: the page's to have before the click.
            dispatch(event, pass);
            key_released();
        } else if (pass == Pass::typed && hold_.active()) {
            hold_.keep(event);
        } else if (pass == Pass::typed && press_in_flight_ && !typed_before(*event, press_time_)) {
            // The press handed on just now is the page's to take before the keys after it (a key
            // typed before it goes on at once: WebKit may still hold the mousedown).
            hold_.keep(event);
            wait_for_press();
        } else {
            dispatch(event, pass);
        }
        return true;
    }
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
        if (hold_.active()) {
            input_method_.click_came(commits_.commit_asked() && composing());
            hold_.keep(event);
            return true;
        }
        // A key the input method kept, with none after it to tell, is not waited for again.
        copies_.forget_stale(g_get_monotonic_time(), copies_.limit_us());
        commits_.click(composing());
        // (What the click waits for, and lets go before it, is a commit asked for with Return.)
        input_method_.click_came(commits_.commit_asked() && composing());
        if (must_wait()) {
            hold_.keep(event);
            start_hold();
            return true;
        }
        if (end_composition()) {
            hold_.keep(event);
            wait_for_composition_end();
            return true;
        }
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
        if (!hold_.active()) return false;
        hold_.keep(event);
        return true;
    default:
        return false;
    }
}

void InputOrder::dispatch(GdkEvent* event, Pass pass) {
    const bool key = is_key(*event);
    // As given: an input method may mark the event while the toolkit dispatches it.
    const CopyLedger::Key seen = key ? identity(event->key) : CopyLedger::Key{};
    if (key && pass == Pass::typed) {
        copies_.typed(seen);
        const guint16 code = event->key.hardware_keycode;
        if (event->type == GDK_KEY_RELEASE) {
            // A release whose press never came: an input method outside the window (the
            // compositor's, on Wayland) took the press. It was typed to the input method.
            if (!event->key.is_modifier && !key_down(code)) commits_.key_pressed(is_commit_key(event->key.keyval));
            std::erase(keys_down_, code);
        } else if (!event->key.is_modifier && !key_down(code)) {
            // (A modifier held for a click, Shift for a Shift-click, is no key the click waits for.)
            keys_down_.push_back(code);
        }
        // (A modifier asks the input method for nothing: a Shift after a dead key leaves it waiting.)
        if (event->type == GDK_KEY_PRESS && !event->key.is_modifier) {
            commits_.key_pressed(is_commit_key(event->key.keyval));
        }
    }
    if (is_press(*event)) {
        input_method_.press_handed_on();
        press_time_ = gdk_event_get_time(event);
    }
    GdkEvent* outer = std::exchange(dispatching_, event);
    const bool outer_reached = std::exchange(reached_view_, false);
    gtk_main_do_event(event);
    const bool reached = std::exchange(reached_view_, outer_reached);
    dispatching_ = outer;
    // A press that made no mousedown (another button, or one WebKit did not take) is not waited for.
    if ((event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN) && !press_in_flight_) presses_taken();
    if (!key) return;
    if (pass == Pass::input_method_copy) {
        // The hold may have waited for it.
        copy_answered(copies_.copy_came(seen, g_get_monotonic_time()));
    } else {
        copies_.handed_on(seen, reached, g_get_monotonic_time());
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

bool InputOrder::composing() const { return input_method_.composing(); }

bool InputOrder::commit_due() const { return commits_.due(composing()); }

bool InputOrder::key_down(guint16 code) const { return std::ranges::find(keys_down_, code) != keys_down_.end(); }

bool InputOrder::must_wait() const {
    return ledger_.button_pressed() == KeyLedger::Verdict::hold || copies_.awaited() || commit_due() ||
           !keys_down_.empty() || input_method_.waiting();
}

guint InputOrder::copies_limit_ms() const { return static_cast<guint>(copies_.limit_us() / 1000); }

guint InputOrder::press_answer_limit_ms() const {
    // The page's own limit, then its answer's way back.
    return press_limit.ms(page_pace_) + answer_limit.ms(page_pace_);
}

void InputOrder::start_hold() {
    hold_.start();
    wait_for_keys(hold_.started_us());
    wait_for_commit();
    wait_for_copies();
    wait_for_key_release();
}

// The keys wait: until the page has taken the key releases handed on before the click.

void InputOrder::wait_for_keys(std::int64_t now_us) {
    if (ledger_.button_pressed() != KeyLedger::Verdict::hold) return;
    hold_.wait_for(Hold::Wait::keys, &InputOrder::keys_due);
    ledger_.hold_started(now_us);
    ask_when_reached();
    arm_stall_timer();
#ifdef QV_INPUT_ORDER_SEAMS
    if (std::exchange(load_in_hold, false))
        g_idle_add(+[](gpointer self) -> gboolean {
            on_load_changed(nullptr, WEBKIT_LOAD_COMMITTED, self);
            return G_SOURCE_REMOVE;
        }, this);
#endif
}

void InputOrder::ask_when_reached() {
    hold_.asked();
    hold_.keys_reached.ask(ledger_.target(), 0, [this](const CountQuestion::Answer& answer) { keys_answered(answer, false); });
}

void InputOrder::look_at_count() {
    // The count now: the answer comes as soon as the page runs its next task.
    if (hold_.keys_now.open()) return;
    hold_.asked();
    hold_.keys_now.ask(0, 0, [this](const CountQuestion::Answer& answer) {
        // How long the page took to answer says how busy it is: late, it was running (a key's
        // handler, a layout) and is no stall.
        const bool busy = page_pace_.late(answer.took_us, busy_answer_us);
        if (answer.count) page_pace_.took(answer.took_us, answer_limit.us(page_pace_));
        keys_answered(answer, busy);
    });
}

void InputOrder::arm_stall_timer() {
    std::int64_t due_us = ledger_.last_progress_us() + stall_limit.us(page_pace_) - g_get_monotonic_time();
    hold_.due_in(Hold::Wait::keys, static_cast<guint>(std::max<std::int64_t>(due_us / 1000, 1)));
}

void InputOrder::keys_due() {
    if (hold_.keys_now.open()) {
        // The page has not answered the last look at its count either.
        keys_unanswered();
        return;
    }
    // The page has taken no key for the limit, unless its count moved unseen; its answer is due
    // by the window's own limit.
    look_at_count();
    hold_.due_in(Hold::Wait::keys, answer_limit.ms(page_pace_));
}

void InputOrder::keys_answered(const CountQuestion::Answer& answer, bool busy) {
    if (!hold_.waits_for(Hold::Wait::keys)) return;
    std::int64_t now = g_get_monotonic_time();
    // The page answers: a look at its count still on its way is not waited for any more.
    hold_.keys_now.cancel();
    if (!answer.count) {
        // No counter to ask (a document on its way in): nothing to wait for that can be known.
        QV_DEBUG("the page could not count its keys ({}); the held input goes on", answer.error);
        hold_.done(Hold::Wait::keys);
        ledger_.reset();
        release_when_free();
        return;
    }
    const std::int64_t count = *answer.count;
    input_method_.page_counted(count);
    std::int64_t untaken = ledger_.untaken(count);
    const std::int64_t stall_us = stall_limit.us(page_pace_);
    page_events_ = *answer.events;
    if (!ledger_.page_answered(count, now, stall_us, busy, busy_limit_us, page_events_)) {
        // Still short: the count moved (the stall is due a limit after it) or the target grew.
        if (!hold_.keys_reached.open()) ask_when_reached();
        arm_stall_timer();
        return;
    }
    hold_.done(Hold::Wait::keys);
    if (untaken > 0) {
        QV_DEBUG("a click waited {} ms; the page took no key for {} ms and {} keys never reached it: the click goes on "
                 "(the page was asked {} times)",
                 hold_.waited_ms(), stall_us / 1000, untaken, hold_.questions());
    } else {
        QV_DEBUG("a click waited {} ms for the keys typed before it (the page was asked {} times)", hold_.waited_ms(),
                 hold_.questions());
    }
    release_when_free();
}

void InputOrder::keys_unanswered() {
    hold_.done(Hold::Wait::keys);
    ledger_.write_off();
    QV_DEBUG("a click waited {} ms; the page answered nothing for {} ms: the click goes on",
             hold_.waited_ms(), answer_limit.ms(page_pace_));
    release_when_free();
}

// The commit wait: a click takes the composition away from its field, so what the operator typed
// before it and the input method has not answered yet (a commit asked for with Return, say) is
// waited for.

void InputOrder::wait_for_commit() {
    if (commit_due())
        hold_.wait_for(Hold::Wait::commit, &InputOrder::commit_unanswered, commit_limit.ms(copies_.pace()));
}

void InputOrder::composition_answered(bool commit) {
    commits_.answered();
    // It answers the keys in the order they came: the oldest press it has is the one it kept.
    copy_answered(copies_.kept(g_get_monotonic_time()));
    // A commit asked for is waited for; a change of the composition answers any other key.
    if (commit) commits_.no_commit_asked();
    if (!hold_.waits_for(Hold::Wait::commit) || commits_.commit_asked()) return;
    hold_.done(Hold::Wait::commit);
    QV_DEBUG("a click waited {} ms for the input method's {}", hold_.waited_ms(),
             commit ? "commit" : "answer");
    // Not inside the input method's signal: letting the click go resets the input method.
    hold_.release_later();
}

void InputOrder::commit_unanswered() {
    hold_.done(Hold::Wait::commit);
    QV_DEBUG("a click waited {} ms; the input method committed nothing: the click goes on",
             hold_.waited_ms());
    // What it was asked is written off: the click does not wait for it again.
    commits_.write_off();
    release_when_free();
}

void InputOrder::input_method_said(InputMethodOrder::Said said) {
    composition_changed();
    composition_answered(said != InputMethodOrder::Said::changed);
}

void InputOrder::input_method_drained() {
    // A held click waited for the input method's updates, too (see must_wait).
    if (hold_.active()) hold_.release_later();
}

void InputOrder::composition_changed() {
    // Inside a key the window hands on, WebKit sends the page the change with that key.
    if (dispatching_ == nullptr || !is_key(*dispatching_)) composition_changed_apart_ = true;
}

// The copies wait: while the input method has keys it has not put back (nor kept), a click waits
// until it has: the key's text comes with its copy.

void InputOrder::wait_for_copies() {
    if (copies_.awaited() && !hold_.waits_for(Hold::Wait::copies))
        hold_.wait_for(Hold::Wait::copies, &InputOrder::copies_unanswered, copies_limit_ms());
}

void InputOrder::copy_answered(bool last) {
    if (!hold_.waits_for(Hold::Wait::copies)) return;
    if (last) {
        copies_put_back();
        return;
    }
    // It answers, if slowly: the rest are waited for a limit from now.
    hold_.due_in(Hold::Wait::copies, copies_limit_ms());
}

void InputOrder::copies_put_back() {
    hold_.done(Hold::Wait::copies);
    QV_DEBUG("a click waited {} ms for the input method to put back the keys typed before it",
             hold_.waited_ms());
    copies_settled();
}

void InputOrder::copies_unanswered() {
    hold_.done(Hold::Wait::copies);
    QV_DEBUG("a click waited {} ms; the input method put back {} keys typed before it too late: the click goes on",
             hold_.waited_ms(), copies_.awaited_count());
    copies_.write_off();
    copies_settled();
}

void InputOrder::copies_settled() {
    // The keys put back are now the page's to take.
    if (!hold_.waits_for(Hold::Wait::keys)) wait_for_keys(g_get_monotonic_time());
    release_when_free();
}

// The key release wait: a key pressed before the click and not released yet is released first
// (and the page has its keyup).

void InputOrder::wait_for_key_release() {
    if (!keys_down_.empty()) hold_.wait_for(Hold::Wait::key_release, &InputOrder::key_release_unanswered, release_wait_ms);
}

void InputOrder::key_released() {
    // The input method may have the release now, or the page is to take it.
    wait_for_copies();
    if (!hold_.waits_for(Hold::Wait::keys)) wait_for_keys(g_get_monotonic_time());
    if (!keys_down_.empty()) return;
    hold_.done(Hold::Wait::key_release);
    QV_DEBUG("a click waited {} ms for the release of a key pressed before it",
             hold_.waited_ms());
    release_when_free();
}

void InputOrder::key_release_unanswered() {
    hold_.done(Hold::Wait::key_release);
    QV_DEBUG("a click waited {} ms; {} keys pressed before it were not released: the click goes on", release_wait_ms,
             keys_down_.size());
    // A key held down is not waited for again by the clicks after this one.
    keys_down_.clear();
    release_when_free();
}

// The composition end wait: a click waits until the page has ended a composition that the input
// method dropped without a word.

bool InputOrder::end_composition() {
    // As a text field of the toolkit does at a click: a composition the operator asked nothing
    // more of ends in its field (a dead key waiting for its letter among them), and the keys
    // after the click start afresh. An input method that drops it without a word has the web
    // view told so (InputMethodOrder::end_at_click), and the click waits until the page has ended
    // it too: WebKit hands a mouse button to the page ahead of what it was told before it.
    const bool ended_here = input_method_.end_at_click();
    const bool sent_late = input_method_.take_sent_late();
    // An input method that changes its composition apart from the keys the window hands on
    // (ibus answering later, the compositor's own on Wayland, which also ends the composition
    // itself right before it sends the button) has the web view send the page each change on
    // its own, and the click must not overtake those either: it waits until the page has no
    // composition open (the reset's answer, from such an input method, ends it there too).
    const bool changed_apart = std::exchange(composition_changed_apart_, false);
    return ended_here || changed_apart || sent_late;
}

void InputOrder::wait_for_composition_end() {
    hold_.start();
    hold_.wait_for(Hold::Wait::composition_end, &InputOrder::composition_end_due);
    composition_progress_.start(hold_.started_us());
    arm_composition_timer();
    hold_.asked();
    // (Those the window gave the page just now may not have reached it yet.)
    hold_.composition_ended.ask(input_method_.compositions_given(), 0, [this](const CountQuestion::Answer& answer) {
        if (answer.count) page_pace_.took(answer.took_us, composition_end_limit.us(page_pace_));
        composition_ended(answer);
    });
}

void InputOrder::arm_composition_timer() {
    const std::int64_t due_us =
        composition_progress_.last_progress_us() + composition_end_limit.us(page_pace_) - g_get_monotonic_time();
    hold_.due_in(Hold::Wait::composition_end, static_cast<guint>(std::max<std::int64_t>(due_us / 1000, 1)));
}

void InputOrder::composition_end_due() {
    if (hold_.composition_look.open()) {
        // The page has not answered the last look at it either.
        composition_end_unanswered();
        return;
    }
    // A page that is still taking input (the compositions it was given late among it) is
    // waited for; its answer is due by the window's own limit.
    hold_.asked();
    hold_.composition_look.ask(0, 0, [this](const CountQuestion::Answer& answer) {
        const bool busy = page_pace_.late(answer.took_us, busy_answer_us);
        if (answer.count) page_pace_.took(answer.took_us, answer_limit.us(page_pace_));
        composition_looked(answer, busy);
    });
    hold_.due_in(Hold::Wait::composition_end, answer_limit.ms(page_pace_));
}

void InputOrder::composition_looked(const CountQuestion::Answer& answer, bool busy) {
    if (!hold_.waits_for(Hold::Wait::composition_end)) return;
    if (!answer.count) {
        composition_ended(answer);
        return;
    }
    const bool moved = *answer.events != page_events_;
    page_events_ = *answer.events;
    const std::int64_t limit_us = composition_end_limit.us(page_pace_);
    if (!composition_progress_.stalled(moved, g_get_monotonic_time(), limit_us, busy, busy_limit_us)) {
        arm_composition_timer();
        return;
    }
    hold_.done(Hold::Wait::composition_end);
    QV_DEBUG("a click waited {} ms; the page did not end the composition in its field, and took no input for {} ms: the "
             "click goes on",
             hold_.waited_ms(), limit_us / 1000);
    release_when_free();
}

void InputOrder::composition_ended(const CountQuestion::Answer& answer) {
    if (answer.events) page_events_ = *answer.events;
    if (!hold_.done(Hold::Wait::composition_end)) return;
    if (answer.count) {
        QV_DEBUG("a click waited {} ms for the page to end the composition in its field",
                 hold_.waited_ms());
    } else {
        QV_DEBUG("the page could not tell whether it ended its composition ({}); the click goes on", answer.error);
    }
    release_when_free();
}

void InputOrder::composition_end_unanswered() {
    hold_.done(Hold::Wait::composition_end);
    QV_DEBUG("a click waited {} ms; the page did not end the composition in its field, and answered nothing for {} ms: "
             "the click goes on",
             hold_.waited_ms(), answer_limit.ms(page_pace_));
    release_when_free();
}

// The press wait: keys typed after a click wait until the page has had its mousedown.

void InputOrder::press_sent(guint button) {
    // The page gets a mousedown for the main three buttons.
    if (button < 1 || button > 3) return;
    presses_.press_sent();
    press_in_flight_ = true;
    if (!press_question_.open()) ask_pressed();
}

void InputOrder::ask_pressed() {
    presses_.asked();
    hold_.asked();
    const guint limit_ms = press_limit.ms(page_pace_);
    press_question_.ask(presses_.target(), static_cast<int>(limit_ms), [this, limit_ms](const CountQuestion::Answer& answer) {
#ifdef QV_INPUT_ORDER_SEAMS
        // (The test seam loses the number, as a failed call does.)
        if (std::exchange(lose_press_answer, false)) {
            press_answered({}, limit_ms);
            return;
        }
#endif
        press_answered(answer, limit_ms);
    });
}

void InputOrder::wait_for_press() {
    hold_.start();
    hold_.wait_for(Hold::Wait::press, &InputOrder::press_unanswered, press_answer_limit_ms());
}

void InputOrder::press_answered(const CountQuestion::Answer& answer, guint limit_ms) {
    if (!answer.count) {
        // No counter (a document on its way in): nothing to wait for that can be known.
        forget_presses();
        presses_taken();
    } else if (!presses_.page_answered(*answer.count, g_get_monotonic_time(), late_press_credit_us)) {
        QV_DEBUG("the page took no click for {} ms; the keys after it go on", limit_ms);
    } else {
        // The page had the presses this long after they were handed on (and asked about).
        page_pace_.took(answer.took_us, answer_limit.us(page_pace_));
    }
    if (answer.count) {
        if (presses_.sent_since_asked()) {
            ask_pressed();
            // The page answers: its next answer is due a limit from now.
            if (hold_.waits_for(Hold::Wait::press)) hold_.due_in(Hold::Wait::press, press_answer_limit_ms());
            return;
        }
        press_in_flight_ = false;
        presses_taken();
    }
    if (!hold_.done(Hold::Wait::press)) return;
    QV_DEBUG("keys waited {} ms for the click before them", hold_.waited_ms());
    release_when_free();
}

void InputOrder::press_unanswered() {
    press_question_.cancel();
    presses_.write_off(g_get_monotonic_time(), late_press_credit_us);
    press_in_flight_ = false;
    presses_taken();
    hold_.done(Hold::Wait::press);
    QV_DEBUG("keys waited {} ms; the page answered nothing about the click before them: they go on",
             hold_.waited_ms());
    release_when_free();
}

void InputOrder::forget_presses() {
    press_question_.cancel();
    presses_ = PressLedger();
    press_in_flight_ = false;
}

void InputOrder::presses_taken() {
    // (A press still held is the next the input method's updates wait behind.)
    if (!press_in_flight_ && !hold_.holds_press()) input_method_.clicks_taken();
}

void InputOrder::release_when_free() {
    if (hold_.free()) release();
}

void InputOrder::release() {
    hold_.end();
    bool left_out_press = false;
    while (GdkEvent* event = hold_.next()) {
        // Keys handed on just now, before this press, are the page's to take first.
        if ((event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN) && must_wait()) {
            start_hold();
            return;
        }
        // And a press handed on just now is the page's to take before the keys after it.
        if (is_key(*event) && press_in_flight_ && !typed_before(*event, press_time_)) {
            wait_for_press();
            return;
        }
        // A press waits until the page has ended a composition that the input method dropped.
        if ((event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN) && end_composition()) {
            wait_for_composition_end();
            return;
        }
        hold_.take_next();
        // A double or triple click comes as presses and then one press of its own kind; WebKit
        // leaves out the plain press right before that one, which it finds in the toolkit's
        // queue. Here the queue is this one, so the press is left out here.
        const GdkEvent* following = hold_.next();
        bool before_multi_click = (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) &&
                                  following != nullptr &&
                                  (following->type == GDK_2BUTTON_PRESS || following->type == GDK_3BUTTON_PRESS);
        if (!before_multi_click) {
            dispatch(event, Pass::typed);
            if (left_out_press) press_sent(event->button.button);
        }
        left_out_press = before_multi_click && event->type == GDK_BUTTON_PRESS;
        gdk_event_free(event);
    }
}

void InputOrder::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: its counter starts from zero, and what the old one was to answer or be
    // given is no longer its.
    auto* self = static_cast<InputOrder*>(self_ptr);
    if (self->hold_.active()) QV_DEBUG("a new document came in; {} held input events are dropped", self->hold_.size());
    self->hold_.clear();
    self->forget_presses();
    self->copies_.write_off();
    self->keys_down_.clear();
    self->composition_changed_apart_ = false;
    self->page_events_ = -1;
    self->ledger_.reset();
    self->input_method_.new_document();
    self->commits_.no_commit_asked();
}

}  // namespace installer_ui::shell
