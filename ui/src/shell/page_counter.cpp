/*
 * Counts the operator's input inside the page and lets the window ask for those counts. A script
 * injected at document start keeps the counts and a list of waiting questions. ask() calls into
 * that script, which answers at once or later through a promise, and on_answer() turns the result
 * into an Answer for the caller's function. Each question travels as a heap record that
 * on_answer() frees, whether the question was answered or cancelled.
 */
#include "shell/page_counter.h"

#include <memory>
#include <optional>
#include <utility>

namespace installer_ui::shell {

namespace {

// At document start, in a world of its own: the first listener of every trusted key release,
// mousedown and composition end the page takes (and of every key and composition event), and
// the window's question: the count, once it has reached `target` (for compositions: once none
// is open, whatever the target), with the events taken.
constexpr const char* counter_script = R"JS((() => {
  // Per kind: what the page has taken, and the window's questions waiting for more.
  const counts = { key: 0, press: 0, composition: 0 };
  const waiting = { key: [], press: [], composition: [] };
  // Every key event and composition event the page has taken: it moves while the page takes
  // the operator's input, however slowly, also where no keyup comes (a key's text that the
  // input method hands on apart, as a composition of its own).
  let events = 0;
  // What every answer carries: the count asked for, and the events taken.
  const answer = (kind) => [counts[kind], events];
  let composing = false;
  const take = (kind) => () => {
    counts[kind] += 1;
    if (waiting[kind].length === 0) return;
    const still = [];
    for (const w of waiting[kind]) {
      if (counts[kind] >= w.target) {
        clearTimeout(w.timer);
        w.resolve(answer(kind));
      } else {
        still.push(w);
      }
    }
    waiting[kind] = still;
  };
  // Only what the operator typed or clicked counts: a page script may dispatch events of its own.
  const trusted = (count) => (event) => event.isTrusted && count(event);
  // (First, before the counts the events make: an answer they bring carries them.)
  for (const type of ['keydown', 'keyup', 'compositionstart', 'compositionupdate', 'compositionend'])
    addEventListener(type, trusted(() => (events += 1)), true);
  addEventListener('keyup', trusted(take('key')), true);
  addEventListener('mousedown', trusted(take('press')), true);
  addEventListener('compositionstart', trusted(() => (composing = true)), true);
  const ended = take('composition');
  addEventListener('compositionend', trusted((event) => {
    // (A commit with no composition open ends, with its text, one that never started: it was
    // given all the same. WebKit also ends, with no text, a composition cancelled at a press
    // when none is open: that one the window did not give.)
    if (!composing && event.data) started += 1;
    composing = false;
    ended();
  }), true);
  // The count of `kind` once it reaches `target`, or as it is after `limitMs` (when given).
  const reached = (kind, target, limitMs) => {
    // (For compositions: once none is open, and those of the `target` the window gave it that
    // have not started here yet, on their way still, have started and ended too.)
    if (kind === 'composition') target = counts.composition + Math.max(0, target - started) + (composing ? 1 : 0);
    if (counts[kind] >= target) return answer(kind);
    return new Promise((resolve) => {
      const w = { target, resolve, timer: 0 };
      waiting[kind].push(w);
      // Answered at its limit, the question waits no longer.
      if (limitMs > 0)
        w.timer = setTimeout(() => {
          waiting[kind] = waiting[kind].filter((other) => other !== w);
          resolve(answer(kind));
        }, limitMs);
    });
  };
  // The compositions started here, against the ones the window gave the page.
  let started = 0;
  addEventListener('compositionstart', trusted(() => (started += 1)), true);
  Object.defineProperty(globalThis, '__qvTaken', { value: reached });
  // How many questions wait, per kind (the window tests look).
  Object.defineProperty(globalThis, '__qvWaiting', {
    value: () => JSON.stringify(Object.fromEntries(Object.entries(waiting).map(([k, w]) => [k, w.length]))),
  });
})();)JS";
// The body of an async function whose parameters are the entries of the dictionary ask() builds,
// so the names must match. A promise it returns is awaited: the call completes only when the
// script resolves it.
constexpr const char* counter_question = "return __qvTaken(kind, target, limitMs);";

}  // namespace

// Documents that have already started loading do not get the script, so this belongs before the
// first load.
void add_page_counter(WebKitUserContentManager* content) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(counter_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, counter_world, nullptr, nullptr);
    // The manager keeps its own reference to the script, so the one made here is dropped right
    // after.
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// A question on its way; it outlives its CountQuestion when that cancels it, until the
// cancelled call comes back.
struct CountQuestion::Open {
    // Tells on_answer() whether it may still touch the question and call `done`.
    CountQuestion* question;  // nullptr once cancelled
    GCancellable* cancellable;
    // Monotonic time in microseconds, so a change of the wall clock cannot distort `took_us`.
    std::int64_t asked_us;
    std::function<void(const Answer&)> done;
};

void CountQuestion::ask(std::int64_t target, int limit_ms, std::function<void(const Answer&)> done) {
    // Only one record can be current, so the earlier question is detached before `open_` is
    // overwritten. Its `done` is never called.
    cancel();
    // Owned by the pending call from here on; `open_` merely points at it. The record holds the
    // only reference to the cancellable that this class has to drop.
    open_ = new Open{this, g_cancellable_new(), g_get_monotonic_time(), std::move(done)};
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // These strings index `counts` and `waiting` in the script, so they must stay equal to the
    // keys there.
    const char* kind = kind_ == Kind::presses ? "press" : kind_ == Kind::compositions ? "composition" : "key";
    g_variant_dict_insert(&arguments, "kind", "s", kind);
    // Sent as a double, the number type of JavaScript, which is exact for whole numbers up to
    // 2^53. For compositions the script recomputes it: with 4 ended, 5 started, one open and a
    // target of 6, it waits for 4 + 1 + 1 = 6 ends.
    g_variant_dict_insert(&arguments, "target", "d", static_cast<double>(target));
    // With 0 the script sets no timer, and the question waits until the target is reached or the
    // call ends otherwise.
    g_variant_dict_insert(&arguments, "limitMs", "d", static_cast<double>(limit_ms));
    // Runs in the counter's own world, since `__qvTaken` is not defined in the page's. The -1
    // means the body is null-terminated.
    webkit_web_view_call_async_javascript_function(view_, counter_question, -1, g_variant_dict_end(&arguments),
                                                   counter_world, nullptr, open_->cancellable, &CountQuestion::on_answer,
                                                   open_);
}

// Does nothing when no question is open, so the destructor and ask() can call it freely.
void CountQuestion::cancel() {
    if (open_ == nullptr) return;
    // Cleared before the cancellation, so the late callback finds no question to reach, even if
    // this object has been destroyed by then.
    open_->question = nullptr;
    g_cancellable_cancel(open_->cancellable);
    // Only forgotten, not freed: the cancelled call still holds the pointer and on_answer()
    // deletes it.
    open_ = nullptr;
}

void CountQuestion::on_answer(GObject* source, GAsyncResult* result, gpointer open_ptr) {
    // Takes the record back from the call, so every return below frees it.
    std::unique_ptr<Open> open(static_cast<Open*>(open_ptr));
    GError* raw_error = nullptr;
    // Finishing comes before the check for cancellation, so that a result or an error is released
    // in either case.
    std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error),
        &g_object_unref);
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
    g_object_unref(open->cancellable);
    // Cancelled: the question that asked may be gone.
    if (open->question == nullptr) return;
    // Cleared before `done` runs, so open() is already false there and `done` may ask the next
    // question without cancelling this one.
    open->question->open_ = nullptr;
    Answer answer;
    // Includes the time the question waited in the page for its target, not just the way there and
    // back.
    answer.took_us = g_get_monotonic_time() - open->asked_us;
    // [count, events taken]
    auto at = [&](guint index) -> std::optional<std::int64_t> {
        std::unique_ptr<JSCValue, decltype(&g_object_unref)> item(jsc_value_object_get_property_at_index(value.get(), index),
                                                                  &g_object_unref);
        // A missing element comes back as an undefined value, which is not a number and so gives
        // no count.
        if (!item || !jsc_value_is_number(item.get())) return std::nullopt;
        return static_cast<std::int64_t>(jsc_value_to_double(item.get()));
    };
    // After a failed call `value` is null, and both fields stay empty.
    if (value && jsc_value_is_array(value.get())) {
        answer.count = at(0);
        answer.events = at(1);
    }
    // Both numbers or none: a count without its events is dropped too, so callers need to test
    // `count` alone. A call that succeeded with an unusable result has no GError, hence the fixed
    // text.
    if (!answer.count || !answer.events) {
        answer.count.reset();
        answer.error = error ? error->message : "no count";
    }
    // Last on purpose: nothing after it uses the question, so `done` may destroy it, and the
    // record with the running function lives until this returns.
    open->done(answer);
}

}  // namespace installer_ui::shell
