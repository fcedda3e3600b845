#include "shell/input_order.h"

#include <memory>

#include "util/log.h"

namespace installer_ui::shell {

QV_LOG_TARGET("installer_ui::shell::input_order")

namespace {

constexpr const char* counter_world = "quorvane-input-order";
// At document start, in a world of its own: the first listeners of every key the page takes.
constexpr const char* counter_script = R"JS((() => {
  let taken = 0;
  const take = () => { taken += 1; };
  addEventListener('keydown', take, true);
  addEventListener('keyup', take, true);
  Object.defineProperty(globalThis, '__qvKeysTaken', { value: () => taken });
})();)JS";
constexpr const char* counter_question = "__qvKeysTaken()";
constexpr guint ask_again_ms = 10;

}  // namespace

bool KeyLedger::page_answered(std::int64_t page_count, std::int64_t now_us, std::int64_t stall_limit_us) {
    if (page_count + offset_ >= sent_) {
        // The page also counts keys the window never handed on (none are known, but a count
        // that runs ahead must not make later clicks pass early or wait for ever).
        offset_ = sent_ - page_count;
        confirmed_ = sent_;
        return true;
    }
    if (page_count != last_answer_) {
        last_answer_ = page_count;
        last_progress_us_ = now_us;
        return false;
    }
    if (now_us - last_progress_us_ < stall_limit_us) return false;
    offset_ = sent_ - page_count;
    confirmed_ = sent_;
    return true;
}

InputOrder::InputOrder(WebKitWebView* view, WebKitUserContentManager* content)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), cancellable_(g_cancellable_new()) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(counter_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, counter_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Before the web view's own handlers, which hand the events on to the page.
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&InputOrder::on_key), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(&InputOrder::on_key), this);
    for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "scroll-event"})
        g_signal_connect(view_, signal, G_CALLBACK(&InputOrder::on_pointer), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&InputOrder::on_load_changed), this);
}

InputOrder::~InputOrder() {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (timer_ != 0) g_source_remove(timer_);
    g_signal_handlers_disconnect_by_data(view_, this);
    drop_held();
    g_object_unref(view_);
}

bool InputOrder::is_second_pass(const GdkEventKey& key) const {
    for (const KeySeen& seen : recent_) {
        if (seen.type == key.type && seen.time == key.time && seen.code == key.hardware_keycode && seen.state == key.state)
            return true;
    }
    return false;
}

void InputOrder::remember(const GdkEventKey& key) {
    recent_[next_recent_] = {key.type, key.time, key.hardware_keycode, key.state};
    next_recent_ = (next_recent_ + 1) % std::size(recent_);
}

gboolean InputOrder::on_key(GtkWidget*, GdkEvent* event, gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    const GdkEventKey& key = event->key;
    // A key the page has had already, on its way to the window: it must pass, or WebKit's
    // hand-back goes wrong.
    if (self->is_second_pass(key)) return FALSE;
    if (self->holding_) {
        self->hold(event);
        return TRUE;
    }
    self->remember(key);
    self->ledger_.key_sent();
    return FALSE;
}

gboolean InputOrder::on_pointer(GtkWidget*, GdkEvent* event, gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    if (self->replaying_) return FALSE;
    if (self->holding_) {
        self->hold(event);
        return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS || self->ledger_.button_pressed() == KeyLedger::Verdict::pass) return FALSE;
    self->hold(event);
    self->start_hold();
    return TRUE;
}

void InputOrder::hold(GdkEvent* event) { held_.push_back(gdk_event_copy(event)); }

void InputOrder::start_hold() {
    holding_ = true;
    hold_start_us_ = g_get_monotonic_time();
    ledger_.hold_started(hold_start_us_);
    ask_page();
}

void InputOrder::ask_page() {
    // One question at a time: an answer still on its way serves the hold that is on now.
    if (asking_) return;
    asking_ = true;
    webkit_web_view_evaluate_javascript(view_, counter_question, -1, counter_world, nullptr, cancellable_,
                                        &InputOrder::on_answer, this);
}

void InputOrder::on_answer(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    GError* raw_error = nullptr;
    std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error), &g_object_unref);
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
    // The window is gone.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->asking_ = false;
    // A new document came in the meantime and the held input went on.
    if (!self->holding_) return;
    std::int64_t now = g_get_monotonic_time();
    if (!value || !jsc_value_is_number(value.get())) {
        // No counter to ask (a document on its way in): nothing to wait for that can be known.
        QV_DEBUG("the page could not count its keys ({}); the held input goes on", error ? error->message : "no number");
        self->ledger_.reset();
        self->release();
        return;
    }
    auto count = static_cast<std::int64_t>(jsc_value_to_double(value.get()));
    std::int64_t untaken = self->ledger_.untaken(count);
    if (!self->ledger_.page_answered(count, now, stall_limit_us)) {
        self->timer_ = g_timeout_add(ask_again_ms, &InputOrder::on_ask_again, self);
        return;
    }
    std::int64_t waited_ms = (now - self->hold_start_us_) / 1000;
    if (untaken > 0)
        QV_DEBUG("a click waited {} ms; the page took no key for {} ms and {} keys never reached it: the click goes on",
                 waited_ms, stall_limit_us / 1000, untaken);
    else
        QV_DEBUG("a click waited {} ms for the keys typed before it", waited_ms);
    self->release();
}

gboolean InputOrder::on_ask_again(gpointer self_ptr) {
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->timer_ = 0;
    self->ask_page();
    return G_SOURCE_REMOVE;
}

void InputOrder::release() {
    holding_ = false;
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    while (!held_.empty()) {
        GdkEvent* event = held_.front();
        // Keys handed on just now, before this press, are the page's to take first.
        if (event->type == GDK_BUTTON_PRESS && ledger_.button_pressed() == KeyLedger::Verdict::hold) {
            start_hold();
            return;
        }
        held_.pop_front();
        replaying_ = true;
        gtk_widget_event(GTK_WIDGET(view_), event);
        replaying_ = false;
        gdk_event_free(event);
    }
}

void InputOrder::drop_held() {
    for (GdkEvent* event : held_) gdk_event_free(event);
    held_.clear();
}

void InputOrder::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: its counter starts from zero, and the old one will not answer.
    auto* self = static_cast<InputOrder*>(self_ptr);
    self->ledger_.reset();
    if (self->holding_) self->release();
}

}  // namespace installer_ui::shell
