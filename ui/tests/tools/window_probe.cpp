// Test-support program: the real application window (same run, set-up, command handler,
// bridge and plugins) with a probe script injected into the page and these probe-only commands:
//
//   qv_probe_emit {count}      emits `count` install-progress events (pending/started/completed
//                              for steps "step-0" ...) through the application's progress
//                              reporter from a runtime thread, then answers null
//   qv_probe_snapshot {path}   writes a PNG snapshot of the web view to `path`, answers null
//   qv_probe_screen {path, whole}
//                              writes the application window as the X server shows it (the
//                              pixels on the screen, not a new rendering) to `path` as PNG,
//                              after the frames asked for so far are drawn, or the whole X
//                              screen (pop-up menus included) when `whole` is true; answers null
//   qv_probe_memory {}         answers {"pss_kib": {pid: kib}} for this process and its
//                              descendants (the WebKit processes), from /proc/PID/smaps_rollup
//   qv_probe_libraries {}      answers the file names of the shared objects this process has
//                              mapped (from /proc/self/maps), sorted
//   qv_probe_resize {width, height}
//                              asks the toolkit to resize the application window (as a window
//                              manager does when the operator drags its edge), answers null
//   qv_probe_report {...}      prints its argument as one JSON line on standard output and ends
//                              the process with status 0
//   qv_probe_log {...}         prints its argument as one JSON line on standard output
//   qv_probe_close {}          asks the toolkit to close the application window, as a window
//                              manager's close button does, answers null
//   qv_probe_hold_install {}   the page's next `install` reports step "step-0" pending and
//                              started and then never answers (an install that goes on)
//   qv_probe_x {clear, text, delayMs, pauseMs, clickAt, clicks, after, lateRelease, releaseElsewhere,
//               stallInputMethodMs, lateLastKeyMs, to}
//                              sends real X events through the X server (XTest), as the
//                              operator's keyboard and mouse do: Ctrl+A and BackSpace when
//                              `clear` is true, then each character of `text` as a key
//                              press and release, `delayMs` apart ("{name}" in the text is the
//                              key of the keysym of that name: "{dead_acute}", "{Return}";
//                              "{name*2}" that key pressed and released twice in one request,
//                              which the server gives one time when it takes both in the same
//                              millisecond),
//                              then, when `clickAt` is [x, y] (page coordinates in the web
//                              view), a left click there `pauseMs` after the last key (at once
//                              unless told; `clicks` clicks in a row, 1 unless told: 2 is a
//                              double-click; with `lateRelease` true the last key of `text`
//                              is released only after the click, X11 only; with
//                              `releaseElsewhere` true it is released in a window of another
//                              client, which takes the focus while the key is down and gives it
//                              back before the click, X11 only), then the
//                              characters of `after` likewise; with `stallInputMethodMs`
//                              (X11 only) the ibus daemon that with_ibus started
//                              (QV_IBUS_DAEMON_PID) is stopped right after each key of `text`
//                              for that long, as a machine busy with other work holds it up
//                              (after the last key, the click goes while it is stopped); answers
//                              {lastKeyMs} when the last event has gone out: when the last key
//                              of `text` went out, in wall-clock ms (g_get_real_time, the clock
//                              the page's Date.now() reads), null without a text. With `to: "dialog"` (X
//                              only) the keys go to the window's dialog (a file dialog, a message
//                              box: a toplevel of its own) once one is shown, not to the window.
//                              On Wayland (a window on sway) the keys go through wtype, whose
//                              keys all carry the time 0, and the clicks through the
//                              compositor's virtual pointer; on GNOME's compositor (no sway
//                              socket) keys and clicks go through its remote-desktop service,
//                              with the compositor's own times; there with `lateLastKeyMs` the
//                              shell's ibus daemon is stopped right before the last key of
//                              `text` and goes on that long after, while the click goes at once
//                              (the compositor hands that key on after the click)
//   qv_probe_input_seam {seam}  makes a fault of the window's input order once: "press answer"
//                              (the page's next answer about its clicks carries no number) or
//                              "load in hold" (a new document comes in during the next hold
//                              that waits for keys); answers null
//   qv_probe_counter {}        answers how many of the window's questions the page's counter of
//                              input (shell/page_counter.h) has waiting, per kind: {key, press,
//                              composition}
//   qv_probe_press {button, at, chords, holdMs, to}
//                              real X events as well (X only): a press and release of mouse `button`
//                              (3 the context menu, 8 and 9 back and forward) at `at` (page
//                              coordinates) when given, then each of `chords` ("F5", "ctrl+r",
//                              "ctrl+shift+r", "alt+Left", "Escape": modifiers, then a key
//                              name) pressed and released (`holdMs` apart, at once unless told),
//                              150 ms apart; answers null. With `to: "dialog"` as qv_probe_x
//   qv_probe_criticals {}      answers how many critical messages the toolkit (GTK) has logged so
//                              far (each is printed on standard error as well)
//   qv_probe_menu {}           the last context menu the web view was about to show, after the
//                              window's own handler: [{action, label}] (action a
//                              WebKitContextMenuAction number, 0 for a separator), or null when
//                              no menu was shown since the last question
//   qv_probe_reload {}         asks the web view to reload, to go back and to go forward (as
//                              its menu's entries do), answers null
//   qv_probe_answer_later {bytes}
//                              answers a text of `bytes` characters, not now but when the page
//                              asks qv_probe_answer_now
//   qv_probe_answer_now {}     gives the answers kept by qv_probe_answer_later, then answers null
//   qv_probe_clock_forward {seconds}
//                              moves the monotonic clock of this process's main thread forward
//                              by `seconds`, as a main loop held up for that long would see it
//                              (the timers due by then fire at once), first handing the memory
//                              freed so far back to the system when the sanitizer's allocator
//                              keeps it (so that a later use of it faults); answers null once
//                              the timers due have run
//
//   window-probe SCRIPT_FILE [--cluster-playbook FILE] [--without-input-order] [APP OPTIONS...]
//
// --cluster-playbook FILE puts the text of FILE in place of the embedded cluster playbook (the
// whole-install tests run a smoke play on loopback machines). --without-input-order makes the
// window without its click hold (input_order.h), the same window otherwise, to measure the
// window against.
//
// The window is the installer's own; only the probe commands and the script are added here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "process_memory.h"
#include "progress/app_progress_reporter.h"
#include "run.h"
#include "shell/input_order_seams.h"
#include "shell/page_counter.h"
#include "util/child_watchdog.h"
#include "util/log.h"
#include "gnome_input.h"
#include "wayland_input.h"

#include <gdk/gdkwayland.h>

// Last: Xlib defines macros (None, Status, True, ...) that other headers must not see.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace installer_ui;
using commands::Json;

WebKitWebView* probe_view = nullptr;

namespace {

// A wait for the desktop to come up (a dialog shown, the seat's devices offered) ends only when
// it is stuck: three minutes of 20 ms looks, however busy the machine is.
constexpr int harness_patience_ticks = 180 * 1000 / 20;

// How far the main thread's monotonic clock is ahead of the system's (qv_probe_clock_forward).
std::atomic<std::int64_t> main_clock_ahead_ns{0};
pthread_t main_thread = pthread_self();

}  // namespace

// The process's clock_gettime, in place of the C library's for every library of the process
// (GLib's main loop and WebKit's timers read the monotonic clock through it): the system's
// clock, with the main thread's monotonic clocks moved forward by main_clock_ahead_ns. The
// other threads keep the system's clock, whose absolute deadlines the kernel compares with it.
extern "C" int clock_gettime(clockid_t id, struct timespec* now) noexcept {
    using ClockGettime = int (*)(clockid_t, struct timespec*);
    static const auto system_clock = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    int status = system_clock(id, now);
    std::int64_t ahead = main_clock_ahead_ns.load(std::memory_order_relaxed);
    bool monotonic = id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
                     id == CLOCK_BOOTTIME;
    if (status == 0 && ahead != 0 && monotonic && pthread_equal(pthread_self(), main_thread)) {
        std::int64_t ns = static_cast<std::int64_t>(now->tv_nsec) + ahead;
        now->tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        now->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    return status;
}

// AddressSanitizer's: empties its quarantine of freed memory and hands what it can back to the
// system. Absent from a build without the sanitizer.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace {

// The toolkit's critical messages so far (qv_probe_criticals).
std::atomic<int> gtk_criticals{0};

// The answers qv_probe_answer_later keeps for qv_probe_answer_now.
std::vector<std::pair<std::shared_ptr<commands::Responder>, std::size_t>> later_answers;

bool hold_next_install = false;
std::vector<std::shared_ptr<commands::Responder>> held_installs;

// The key sequence (modifier first when the keysym needs Shift) of one keysym of the layout in
// place; 0 when the layout has no key for it.
struct KeyStroke {
    KeyCode code = 0;
    bool shift = false;
};

KeyStroke key_for(Display* display, const std::string& name) {
    KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return {};
    KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) {
        // A keysym the layout has no key for (a dead key, Multi_key): put it on a free key, as
        // a keyboard with that key has it. The window learns of the change before the key comes.
        int low = 0, high = 0, per = 0;
        XDisplayKeycodes(display, &low, &high);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per);
        for (int c = high; c >= low && code == 0; --c) {
            bool free = true;
            for (int i = 0; i < per; ++i) free = free && map[(c - low) * per + i] == NoSymbol;
            if (free) code = static_cast<KeyCode>(c);
        }
        XFree(map);
        if (code == 0) return {};
        XChangeKeyboardMapping(display, code, 1, &sym, 1);
        XSync(display, False);
        return {code, false};
    }
    return {code, XkbKeycodeToKeysym(display, code, 0, 0) != sym};
}

// qv_probe_x's answer, made `since_ms` after the last key of its text went out: that moment in
// wall-clock ms, which the page can set against its own Date.now(); null without a text.
Json sent_answer(const std::string& text, std::int64_t since_ms = 0) {
    return {{"lastKeyMs", text.empty() ? Json(nullptr) : Json(g_get_real_time() / 1000 - since_ms)}};
}

// The ibus daemon with_ibus started, stopped for a while after a key, as a busy machine holds it
// up. Continued when it goes, whatever happens in between.
class InputMethodStall {
public:
    explicit InputMethodStall(int ms) : ms_(ms) {
        if (const char* pid = std::getenv("QV_IBUS_DAEMON_PID"); pid != nullptr && ms > 0) pid_ = std::atoi(pid);
    }
    ~InputMethodStall() { resume(); }
    InputMethodStall(const InputMethodStall&) = delete;
    InputMethodStall& operator=(const InputMethodStall&) = delete;
    // Asked for, and no daemon to stop: the probe says so instead of typing at full pace.
    bool missing() const { return ms_ > 0 && pid_ <= 0; }
    void stop() {
        if (pid_ <= 0 || stopped_) return;
        kill(pid_, SIGSTOP);
        stopped_ = true;
        until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_);
    }
    // Continues it once its time is up.
    void resume() {
        if (!stopped_) return;
        std::this_thread::sleep_until(until_);
        kill(pid_, SIGCONT);
        stopped_ = false;
    }
    int ms() const { return pid_ > 0 ? ms_ : 0; }

private:
    int ms_;
    pid_t pid_ = 0;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point until_{};
};

// Releases `key` (and Shift, when it is typed with it) in a window of this connection, another
// client than the application's: the window takes the input focus (as a dialog of another
// program would, opened while the key is down), has the release, and gives the focus back to
// the window that had it.
void release_in_another_window(Display* display, KeyStroke key, KeyCode shift) {
    ::Window back = 0;
    int revert = 0;
    XGetInputFocus(display, &back, &revert);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = StructureNotifyMask;
    const int screen = DefaultScreen(display);
    ::Window other = XCreateWindow(display, RootWindow(display, screen), DisplayWidth(display, screen) - 10,
                                   DisplayHeight(display, screen) - 10, 10, 10, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display, other);
    // Focused once it is viewable.
    XEvent event;
    do XWindowEvent(display, other, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display, other, RevertToParent, CurrentTime);
    XSync(display, False);
    XTestFakeKeyEvent(display, key.code, False, CurrentTime);
    if (key.shift) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
    XSetInputFocus(display, back, RevertToParent, CurrentTime);
    XDestroyWindow(display, other);
    XSync(display, False);
}

// Runs on a thread of its own with its own connection, so that the window's main loop goes on
// taking the events while they are sent.
void send_x_events(bool clear, std::string text, int delay_ms, int pause_ms, std::optional<std::pair<int, int>> click,
                   int clicks, std::string after, bool late_release, bool release_elsewhere, int stall_ms,
                   std::shared_ptr<commands::Responder> responder) {
    InputMethodStall stall(stall_ms);
    if (stall.missing()) {
        responder->reject("stallInputMethodMs: no ibus daemon to stop (QV_IBUS_DAEMON_PID, set by with_ibus)");
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        responder->reject("cannot open the X display");
        return;
    }
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (clear) {
        KeyCode control = XKeysymToKeycode(display, XK_Control_L), a = XKeysymToKeycode(display, XK_a);
        KeyCode backspace = XKeysymToKeycode(display, XK_BackSpace);
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, a, True, CurrentTime);
        XTestFakeKeyEvent(display, a, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
        XTestFakeKeyEvent(display, backspace, True, CurrentTime);
        XTestFakeKeyEvent(display, backspace, False, CurrentTime);
        XFlush(display);
    }
    // The keysym names of a text's keys (qv_gnome::key_names), a punctuation character by its
    // keysym's name.
    auto names = [](const std::string& keys) {
        static const std::vector<std::pair<char, const char*>> named{
            {'.', "period"}, {'-', "minus"}, {'_', "underscore"}, {'@', "at"}, {'/', "slash"}, {'~', "asciitilde"}, {':', "colon"}, {' ', "space"}};
        std::vector<qv_gnome::TextKey> out = qv_gnome::key_names(keys);
        for (qv_gnome::TextKey& key : out)
            for (const auto& [ch, n] : named)
                if (key.name.size() == 1 && key.name[0] == ch) key.name = n;
        return out;
    };
    // The last key of the text, when its release is to come after the click.
    KeyStroke held{};
    auto type = [&](const std::string& text, bool hold_last, bool stalled) {
        std::vector<qv_gnome::TextKey> keys = names(text);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto& [name, strokes] = keys[i];
            KeyStroke k = key_for(display, name);
            if (k.code == 0) return "no key for '" + name + "'";
            if (k.shift) XTestFakeKeyEvent(display, shift, True, CurrentTime);
            const bool last_held = hold_last && i + 1 == keys.size();
            for (int s = 0; s < strokes; ++s) {
                XTestFakeKeyEvent(display, k.code, True, CurrentTime);
                if (last_held && s + 1 == strokes) held = k;
                else XTestFakeKeyEvent(display, k.code, False, CurrentTime);
            }
            if (k.shift && !last_held) XTestFakeKeyEvent(display, shift, False, CurrentTime);
            XFlush(display);
            // (XFlush hands the events to the X server, which gives them to the window at once.)
            if (stalled) stall.stop();
            if (i + 1 == keys.size()) continue;
            if (stalled) stall.resume();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(delay_ms - (stalled ? stall.ms() : 0), 0)));
        }
        return std::string();
    };
    std::string failure = type(text, (late_release || release_elsewhere) && click, true);
    const Json answer = sent_answer(text);
    if (failure.empty() && click && release_elsewhere && held.code != 0) {
        release_in_another_window(display, held, shift);
        held = {};
    }
    if (failure.empty() && click) {
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        XTestFakeMotionEvent(display, -1, click->first, click->second, CurrentTime);
        for (int i = 0; i < clicks; ++i) {
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
        }
        if (held.code != 0) {
            XTestFakeKeyEvent(display, held.code, False, CurrentTime);
            if (held.shift) XTestFakeKeyEvent(display, shift, False, CurrentTime);
        }
        XFlush(display);
        stall.resume();
        failure = type(after, false, false);
    }
    if (!failure.empty()) {
        XCloseDisplay(display);
        responder->reject(failure);
        return;
    }
    XSync(display, False);
    XCloseDisplay(display);
    responder->resolve(answer);
}

// The window runs on a Wayland compositor (sway), not on an X server.
bool on_wayland() { return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()); }

// The compositor's virtual pointer and idle keyboard, made when the window is (so that the seat
// offers the window a pointer and a keyboard from the start).
std::unique_ptr<qv_wayland::VirtualInput> wayland_input;

// send_x_events on Wayland: the keys through wtype, the clicks through the virtual pointer at
// `click` (page coordinates) plus `view_at` (the web view's place in the window's surface).
void send_wayland_events(bool clear, std::string text, int delay_ms, int pause_ms, std::optional<std::pair<int, int>> click,
                         std::pair<int, int> view_at, int clicks, std::string after,
                         std::shared_ptr<commands::Responder> responder) {
    auto type = [&](const std::string& keys) {
        return keys.empty() ? std::string() : qv_wayland::run_wtype(qv_wayland::wtype_args(keys, delay_ms));
    };
    std::string failure;
    if (clear) failure = qv_wayland::run_wtype({"-M", "ctrl", "-k", "a", "-m", "ctrl", "-k", "BackSpace"});
    if (failure.empty()) failure = type(text);
    // (wtype keeps its pause between keys after the last key too, before it ends.)
    const Json answer = sent_answer(text, delay_ms);
    if (failure.empty() && click) {
        // Where the window is now, not where it was when the page asked.
        auto place = qv_wayland::window_place();
        if (!place) failure = place.error();
        if (failure.empty() && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (failure.empty()) {
            auto moved = wayland_input->move_to(place->x + view_at.first + click->first,
                                                  place->y + view_at.second + click->second, place->layout_width,
                                                  place->layout_height);
            if (!moved) failure = moved.error();
        }
        for (int i = 0; i < clicks && failure.empty(); ++i) {
            for (bool pressed : {true, false})
                if (auto done = wayland_input->left_button(pressed); !done && failure.empty()) failure = done.error();
        }
        if (failure.empty()) failure = type(after);
    }
    if (!failure.empty()) responder->reject(failure);
    else responder->resolve(answer);
}

// On GNOME's compositor (with_gnome), its remote-desktop session, made when the window is.
std::unique_ptr<qv_gnome::RemoteDesktop> gnome_input;

// send_x_events there: keys and clicks through the remote-desktop session, the clicks at `click`
// (page coordinates) plus `view_at` (the web view's place in the window's surface).
void send_gnome_events(bool clear, std::string text, int delay_ms, int pause_ms, std::optional<std::pair<int, int>> click,
                       std::pair<int, int> view_at, int clicks, std::string after, int late_ms,
                       std::shared_ptr<commands::Responder> responder) {
    std::expected<void, std::string> done;
    if (clear) {
        // Ctrl+A, then BackSpace.
        done = gnome_input->key(GDK_KEY_Control_L, true);
        if (done) done = gnome_input->type("a", 0);
        if (done) done = gnome_input->key(GDK_KEY_Control_L, false);
        if (done) done = gnome_input->type("{BackSpace}", 0);
    }
    if (done) done = late_ms > 0 ? gnome_input->type_last_late(text, delay_ms, late_ms) : gnome_input->type(text, delay_ms);
    const Json answer = sent_answer(text);
    if (done && click) {
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        done = gnome_input->click_at(view_at.first + click->first, view_at.second + click->second, clicks);
        if (done) done = gnome_input->type(after, delay_ms);
    }
    if (!done) responder->reject(done.error());
    else responder->resolve(answer);
}

// Mouse button, then key chords; on a thread of its own as send_x_events.
void send_presses(std::optional<std::pair<int, int>> at, int button, std::vector<std::string> chords, int hold_ms,
                  std::shared_ptr<commands::Responder> responder) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        responder->reject("cannot open the X display");
        return;
    }
    if (at) XTestFakeMotionEvent(display, -1, at->first, at->second, CurrentTime);
    if (button > 0) {
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
    }
    XFlush(display);
    std::string failure;
    for (const std::string& chord : chords) {
        std::vector<KeyCode> keys;
        std::stringstream parts(chord);
        for (std::string part; std::getline(parts, part, '+');) {
            std::string name = part == "ctrl" ? "Control_L" : part == "shift" ? "Shift_L" : part == "alt" ? "Alt_L" : part;
            KeySym sym = XStringToKeysym(name.c_str());
            KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
            if (code == 0) failure = "no key for '" + part + "'";
            keys.push_back(code);
        }
        if (!failure.empty()) break;
        for (KeyCode k : keys) XTestFakeKeyEvent(display, k, True, CurrentTime);
        if (hold_ms > 0) {
            XFlush(display);
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        }
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) XTestFakeKeyEvent(display, *k, False, CurrentTime);
        XFlush(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    XSync(display, False);
    XCloseDisplay(display);
    if (!failure.empty()) responder->reject(failure);
    else responder->resolve(nullptr);
}

Json last_menu;  // null: no menu since the last question

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    last_menu = Json::array();
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        GtkAction* action = nullptr;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        action = webkit_context_menu_item_get_action(entry);
        const char* label = action != nullptr ? gtk_action_get_label(action) : nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        last_menu.push_back({{"action", static_cast<int>(webkit_context_menu_item_get_stock_action(entry))},
                             {"label", label != nullptr ? label : ""}});
    }
    return FALSE;
}

// Page coordinates in the web view to the screen: the web view's origin on the root window.
std::pair<int, int> screen_point(const Json& at) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(probe_view)), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(probe_view), &a);
    if (!gtk_widget_get_has_window(GTK_WIDGET(probe_view))) x += a.x, y += a.y;
    return {x + at[0].get<int>(), y + at[1].get<int>()};
}

// The application's dialog that is shown now (a file dialog, a message box: a toplevel of its
// own, transient for the application window), or null.
GtkWidget* shown_dialog() {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(probe_view));
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
        GtkWidget* w = GTK_WIDGET(it->data);
        if (w != top && gtk_window_get_transient_for(GTK_WINDOW(w)) == GTK_WINDOW(top) && gtk_widget_get_mapped(w) &&
            gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_TOPLEVEL)
            found = w;
    }
    g_list_free(all);
    return found;
}

// The keys go to the window with the input focus, which no window manager gives here: the
// application window, or with `to: "dialog"` its dialog, once one is shown and the toolkit has
// seen it take the focus (within three minutes, on a busy machine too). Then `send`.
void focus_then(const Json& args, std::shared_ptr<commands::Responder> responder, std::function<void()> send) {
    if (args.value("to", "") != "dialog") {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(probe_view));
        gdk_window_focus(gtk_widget_get_window(top), GDK_CURRENT_TIME);
        send();
        return;
    }
    struct Waiting {
        std::function<void()> send;
        std::shared_ptr<commands::Responder> responder;
        int tries = 0;
        bool focused = false;
    };
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Waiting*>(data);
            GtkWidget* dialog = shown_dialog();
            // Focused once shown, and the keys sent once the toolkit has seen it take the focus.
            if (dialog != nullptr && !gtk_window_is_active(GTK_WINDOW(dialog)) && !w->focused) {
                gdk_window_focus(gtk_widget_get_window(dialog), GDK_CURRENT_TIME);
                w->focused = true;
            }
            if ((dialog == nullptr || !gtk_window_is_active(GTK_WINDOW(dialog))) && ++w->tries < harness_patience_ticks)
                return G_SOURCE_CONTINUE;
            if (dialog == nullptr) w->responder->reject("no dialog of the window was shown within 180 s");
            else if (!gtk_window_is_active(GTK_WINDOW(dialog))) w->responder->reject("the dialog took no focus within 180 s");
            else w->send();
            delete w;
            return G_SOURCE_REMOVE;
        },
        new Waiting{std::move(send), std::move(responder)});
}

// A command that writes a file and answers once it is written.
struct FileJob {
    std::string path;
    std::shared_ptr<commands::Responder> responder;
    bool whole = false;  // qv_probe_screen: the whole X screen, not the application window
};

bool probe_commands(const std::shared_ptr<app::App>& app, commands::Invocation& call) {
    if (call.command == "qv_probe_press") {
        if (on_wayland()) {
            call.responder->reject("qv_probe_press sends X events only");
            return true;
        }
        std::optional<std::pair<int, int>> at;
        if (call.args.contains("at") && call.args["at"].is_array()) at = screen_point(call.args["at"]);
        std::vector<std::string> chords = call.args.value("chords", std::vector<std::string>{});
        focus_then(call.args, call.responder, [at, button = call.args.value("button", 0), chords,
                                               hold = call.args.value("holdMs", 0), responder = call.responder] {
            std::thread(send_presses, at, button, chords, hold, responder).detach();
        });
        return true;
    }
    if (call.command == "qv_probe_reload") {
        call.responder->resolve(nullptr);
        webkit_web_view_reload(probe_view);
        webkit_web_view_go_back(probe_view);
        webkit_web_view_go_forward(probe_view);
        return true;
    }
    if (call.command == "qv_probe_answer_later") {
        later_answers.emplace_back(call.responder, call.args.value("bytes", std::size_t{1}));
        return true;
    }
    if (call.command == "qv_probe_answer_now") {
        for (auto& [responder, bytes] : later_answers) responder->resolve(std::string(bytes, 'a'));
        later_answers.clear();
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "qv_probe_clock_forward") {
        if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
        main_clock_ahead_ns += static_cast<std::int64_t>(call.args.value("seconds", 0.0) * 1e9);
        // Below every timer's priority: the sources due now run first.
        g_idle_add_full(
            G_PRIORITY_LOW,
            +[](gpointer data) -> gboolean {
                std::unique_ptr<std::shared_ptr<commands::Responder>> responder(
                    static_cast<std::shared_ptr<commands::Responder>*>(data));
                (*responder)->resolve(nullptr);
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<commands::Responder>(call.responder), nullptr);
        return true;
    }
    if (call.command == "qv_probe_criticals") {
        call.responder->resolve(gtk_criticals.load());
        return true;
    }
    if (call.command == "qv_probe_menu") {
        call.responder->resolve(last_menu);
        last_menu = nullptr;
        return true;
    }
    if (call.command == "qv_probe_hold_install") {
        hold_next_install = true;
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "install" && hold_next_install) {
        hold_next_install = false;
        held_installs.push_back(call.responder);
        boost::asio::post(app->runtime(), [app] {
            progress::AppProgressReporter reporter(app);
            using installer_commons::context::ProgressStatus;
            reporter.report({"step-0", "Step 0", ProgressStatus::pending, std::nullopt, std::nullopt, 60});
            reporter.report({"step-0", "Step 0", ProgressStatus::started});
        });
        return true;
    }
    if (call.command == "qv_probe_x" && on_wayland()) {
        std::optional<std::pair<int, int>> click;
        if (call.args.contains("clickAt") && call.args["clickAt"].is_array())
            click = {{call.args["clickAt"][0].get<int>(), call.args["clickAt"][1].get<int>()}};
        if (wayland_input == nullptr && gnome_input == nullptr) {
            call.responder->reject("the compositor gave no virtual pointer and keyboard");
            return true;
        }
        // The web view's place in the window's surface. sway decorates the window itself (with no
        // border, with_sway's config), so the toolkit draws no shadow: the surface's corner is
        // the window's corner that sway's tree gives. On GNOME's compositor the toolkit draws the
        // title bar and the shadow inside the surface, and the pointer is followed in the surface.
        GtkWidget* view = GTK_WIDGET(probe_view);
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
        auto send = [args = call.args, click, at = std::make_pair(x, y), responder = call.responder] {
            if (gnome_input == nullptr) {
                std::thread(send_wayland_events, args.value("clear", false), args.value("text", ""),
                            args.value("delayMs", 40), args.value("pauseMs", 0), click, at, args.value("clicks", 1),
                            args.value("after", ""), responder)
                    .detach();
                return;
            }
            // Where the pointer is in the window's surface, learned once from the toolkit.
            gnome_input->pointer_in(gtk_widget_get_toplevel(GTK_WIDGET(probe_view)), [args, click, at, responder](std::string failure) {
                if (!failure.empty()) {
                    responder->reject(failure);
                    return;
                }
                std::thread(send_gnome_events, args.value("clear", false), args.value("text", ""), args.value("delayMs", 40),
                            args.value("pauseMs", 0), click, at, args.value("clicks", 1), args.value("after", ""),
                            args.value("lateLastKeyMs", 0), responder)
                    .detach();
            });
        };
        // The first events wait until the toolkit has the pointer and keyboard the seat offers.
        auto has_devices = [] {
            const GdkSeatCapabilities both = GdkSeatCapabilities(GDK_SEAT_CAPABILITY_POINTER | GDK_SEAT_CAPABILITY_KEYBOARD);
            return (gdk_seat_get_capabilities(gdk_display_get_default_seat(gdk_display_get_default())) & both) == both;
        };
        if (has_devices()) {
            send();
            return true;
        }
        struct Waiting {
            std::function<void()> send;
            std::function<bool()> ready;
            std::shared_ptr<commands::Responder> responder;
            int tries = 0;
        };
        g_timeout_add(
            20,
            +[](gpointer data) -> gboolean {
                auto* w = static_cast<Waiting*>(data);
                if (w->ready()) w->send();
                else if (++w->tries < harness_patience_ticks) return G_SOURCE_CONTINUE;
                else w->responder->reject("the window was offered no pointer and keyboard within 180 s");
                delete w;
                return G_SOURCE_REMOVE;
            },
            new Waiting{send, has_devices, call.responder});
        return true;
    }
    if (call.command == "qv_probe_x") {
        std::optional<std::pair<int, int>> click;
        if (call.args.contains("clickAt") && call.args["clickAt"].is_array()) {
            // Page coordinates to the screen: the web view's origin on the root window.
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(probe_view)), &x, &y);
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(probe_view), &a);
            if (!gtk_widget_get_has_window(GTK_WIDGET(probe_view))) x += a.x, y += a.y;
            click = {{x + call.args["clickAt"][0].get<int>(), y + call.args["clickAt"][1].get<int>()}};
        }
        focus_then(call.args, call.responder, [args = call.args, click, responder = call.responder] {
            std::thread(send_x_events, args.value("clear", false), args.value("text", ""), args.value("delayMs", 40),
                        args.value("pauseMs", 0), click, args.value("clicks", 1), args.value("after", ""),
                        args.value("lateRelease", false), args.value("releaseElsewhere", false),
                        args.value("stallInputMethodMs", 0), responder)
                .detach();
        });
        return true;
    }
    if (call.command == "qv_probe_input_seam") {
        const std::string seam = call.args.value("seam", "");
        if (seam == "press answer") {
            shell::input_order_seams::lose_next_press_answer();
        } else if (seam == "load in hold") {
            shell::input_order_seams::commit_a_load_in_the_next_hold();
        } else {
            call.responder->reject("unknown input order seam: " + seam);
            return true;
        }
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "qv_probe_counter") {
        webkit_web_view_evaluate_javascript(
            probe_view, "__qvWaiting()", -1, shell::counter_world, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<commands::Responder>> responder(
                    static_cast<std::shared_ptr<commands::Responder>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr || !jsc_value_is_string(value)) {
                    (*responder)->reject(error != nullptr ? error->message : "the counter answered no text");
                } else {
                    char* text = jsc_value_to_string(value);
                    (*responder)->resolve(Json::parse(text, nullptr, false));
                    g_free(text);
                }
                if (value != nullptr) g_object_unref(value);
                if (error != nullptr) g_error_free(error);
            },
            new std::shared_ptr<commands::Responder>(call.responder));
        return true;
    }
    if (call.command == "qv_probe_log") {
        std::printf("%s\n", call.args.dump().c_str());
        std::fflush(stdout);
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "qv_probe_close") {
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(probe_view))));
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "qv_probe_emit") {
        int count = call.args.value("count", 3);
        auto responder = call.responder;
        boost::asio::post(app->runtime(), [app, count, responder] {
            progress::AppProgressReporter reporter(app);
            using installer_commons::context::ProgressStatus;
            for (int i = 0; i < count; ++i) {
                reporter.report({"step-" + std::to_string(i), "Step \"" + std::to_string(i) + "\"\n",
                                 ProgressStatus::pending, std::nullopt, std::nullopt, static_cast<std::uint64_t>(i)});
            }
            for (int i = 0; i < count; ++i) {
                reporter.report({"step-" + std::to_string(i), "Step", ProgressStatus::started});
                reporter.report({"step-" + std::to_string(i), "Step", ProgressStatus::completed});
            }
            responder->resolve(nullptr);
        });
        return true;
    }
    if (call.command == "qv_probe_memory") {
        call.responder->resolve({{"pss_kib", Json(qv_test_tools::process_tree_pss())}});
        return true;
    }
    if (call.command == "qv_probe_libraries") {
        std::set<std::string> names;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            auto slash = line.rfind('/');
            if (slash == std::string::npos) continue;
            std::string name = line.substr(slash + 1);
            if (name.find(".so") != std::string::npos) names.insert(name);
        }
        call.responder->resolve(Json(names));
        return true;
    }
    if (call.command == "qv_probe_screen") {
        // A tenth of a second first: the frames the page has asked for reach the X server.
        auto* job = new FileJob{call.args.value("path", ""), call.responder, call.args.value("whole", false)};
        g_timeout_add(
            100,
            +[](gpointer data) -> gboolean {
                auto* j = static_cast<FileJob*>(data);
                GdkWindow* window = j->whole ? gdk_get_default_root_window()
                                                 : gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(probe_view)));
                gdk_display_sync(gdk_window_get_display(window));
                GdkPixbuf* pixels =
                    gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
                GError* error = nullptr;
                if (pixels == nullptr)
                    j->responder->reject("the window's pixels could not be read");
                else if (!gdk_pixbuf_save(pixels, j->path.c_str(), "png", &error, nullptr)) {
                    j->responder->reject(error != nullptr ? error->message : "the PNG could not be written");
                    if (error != nullptr) g_error_free(error);
                } else
                    j->responder->resolve(nullptr);
                if (pixels != nullptr) g_object_unref(pixels);
                delete j;
                return G_SOURCE_REMOVE;
            },
            job);
        return true;
    }
    if (call.command == "qv_probe_resize") {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(probe_view));
        gtk_window_resize(GTK_WINDOW(top), call.args.value("width", 0), call.args.value("height", 0));
        call.responder->resolve(nullptr);
        return true;
    }
    if (call.command == "qv_probe_report") {
        std::printf("%s\n", call.args.dump().c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (call.command == "qv_probe_snapshot") {
        auto* job = new FileJob{call.args.value("path", ""), call.responder};
        webkit_web_view_get_snapshot(
            probe_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* j = static_cast<FileJob*>(data);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (surface == nullptr) {
                    j->responder->reject(error != nullptr ? error->message : "snapshot failed");
                    if (error != nullptr) g_error_free(error);
                } else {
                    cairo_surface_write_to_png(surface, j->path.c_str());
                    cairo_surface_destroy(surface);
                    j->responder->resolve(nullptr);
                }
                delete j;
            },
            job);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window-probe SCRIPT_FILE [--cluster-playbook FILE] [--without-input-order] [APP OPTIONS...]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream script;
    script << in.rdbuf();
    installer_commons::log::init_from_env();
    // GTK's critical messages are counted, and printed as they are without the probe.
    g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        +[](const char* domain, GLogLevelFlags level, const char* message, gpointer) {
            ++gtk_criticals;
            g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
    // As the window does: the watchdog before anything reads a secret.
    (void)installer_commons::util::child_watchdog::watchdog_pid();
    RunOptions options;
    int first_app_arg = 2;
    static std::string cluster_playbook;  // the cluster step keeps a view of it
    if (argc >= 4 && std::string(argv[2]) == "--cluster-playbook") {
        std::ifstream playbook(argv[3], std::ios::binary);
        if (!playbook) {
            std::fprintf(stderr, "window-probe: cannot read %s\n", argv[3]);
            return 2;
        }
        std::stringstream text;
        text << playbook.rdbuf();
        cluster_playbook = text.str();
        options.overrides.cluster_playbook_text = cluster_playbook;
        first_app_arg = 4;
    }
    // The same window without its click hold, for measuring the window against it.
    if (argc > first_app_arg && std::string(argv[first_app_arg]) == "--without-input-order") {
        options.input_order = false;
        ++first_app_arg;
    }
    options.args.assign(argv + first_app_arg, argv + argc);
    options.extra_script = script.str();
    options.extra_commands = probe_commands;
    options.on_window = [](const std::shared_ptr<app::App>&, void* view) {
        probe_view = static_cast<WebKitWebView*>(view);
        // After the window's own handler: what it leaves of the menu.
        g_signal_connect(probe_view, "context-menu", G_CALLBACK(record_menu), nullptr);
        if (on_wayland() && std::getenv("SWAYSOCK") == nullptr) {
            auto input = qv_gnome::RemoteDesktop::connect();
            if (input) gnome_input = std::move(*input);
            else std::fprintf(stderr, "window-probe: %s\n", input.error().c_str());
        } else if (on_wayland()) {
            auto input = qv_wayland::VirtualInput::connect();
            if (input) wayland_input = std::move(*input);
            else std::fprintf(stderr, "window-probe: %s\n", input.error().c_str());
        }
    };
    installer_ui::run(std::move(options));
}
