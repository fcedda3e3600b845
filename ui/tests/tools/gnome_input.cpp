/*
 * Turns text, key and click requests into synchronous D-Bus calls on one compositor session, each
 * failure coming back as a message in std::expected. connect() has to succeed first, since it
 * opens the bus, creates and starts the session and makes the input devices appear. Text is split
 * into named keys, each name is resolved to a keysym, and capitals and shifted signs are wrapped
 * in a held Shift. Clicks work from a remembered pointer position, so pointer_in() must have
 * reported success before click_at() can land where it is told to.
 */
#include "gnome_input.h"

#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <linux/input-event-codes.h>

namespace qv_gnome {
namespace {

constexpr const char* service = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* session_interface = "org.gnome.Mutter.RemoteDesktop.Session";
// Milliseconds, as GDBus counts them: a compositor that does not answer blocks the calling thread
// for 10 s at most, then the call fails.
constexpr int call_limit_ms = 10000;

// Takes ownership of the error and frees it, so the caller must not touch its pointer afterwards.
// A null error still gives a usable text, "WHAT: failed".
std::string take_error(GError* error, const std::string& what) {
    std::string message = what + ": " + (error != nullptr ? error->message : "failed");
    if (error != nullptr) g_error_free(error);
    return message;
}

// The keysym of one key name: a keysym name, or a single character.
unsigned keysym_of(const std::string& name) {
    // A sign such as "!" has a keysym name of its own ("exclam"), so a lookup by name would miss
    // it; the character is converted directly. The cast keeps a byte above 0x7F from turning into
    // a huge value through sign extension.
    if (name.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(name[0]));
    unsigned sym = gdk_keyval_from_name(name.c_str());
    // GDK answers an unknown name with VoidSymbol; 0 is what type_keys checks for to refuse the
    // key.
    return sym == GDK_KEY_VoidSymbol ? 0 : sym;
}

// Where the toolkit last saw the pointer in `top`'s surface, when it is there.
bool pointer_seen(GtkWidget* top, std::pair<double, double>& at) {
    GdkWindow* surface = gtk_widget_get_window(top);
    // An unrealized widget has no surface yet, which counts as "not there".
    if (surface == nullptr) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    if (pointer == nullptr) return false;
    gint wx = 0, wy = 0;
    GdkWindow* under = gdk_device_get_window_at_position(pointer, &wx, &wy);
    // The window under the pointer may be a child, such as the one an entry field makes for
    // itself, so its toplevel is what is compared.
    if (under == nullptr || gdk_window_get_toplevel(under) != surface) return false;
    gdk_window_get_device_position_double(surface, pointer, &at.first, &at.second, nullptr);
    return true;
}

// The compositor types a keysym with the key that has it, on the level the modifiers in place
// give: a keysym on the Shift level of the session's layout (us) needs Shift held.
bool on_shift_level(unsigned sym) {
    // The range test comes first because isupper is defined only for character values, and keysyms
    // such as Return lie far above them. 'A' gives true, 'a' and '1' false. sym must not be 0,
    // since strchr would match the string's terminator; type_keys has turned 0 away before.
    return sym < 0x80 && (std::isupper(static_cast<int>(sym)) || std::strchr("~!@#$%^&*()_+{}|:\"<>?", static_cast<int>(sym)) != nullptr);
}

}  // namespace

std::vector<TextKey> key_names(const std::string& text) {
    std::vector<TextKey> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A brace with no closing one after it is typed as itself. Where a "}" does follow later,
        // a literal opening brace is written "{{}", which yields the name "{".
        std::size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out.push_back({std::string(1, text[i])});
            continue;
        }
        TextKey key{text.substr(i + 1, close - i - 1)};
        // The length test leaves "{*2}" as a key named "*2" rather than an empty name struck
        // twice. "{dead_acute*2}" becomes dead_acute with 2 strokes.
        if (key.name.size() > 2 && key.name.ends_with("*2")) {
            key.name.resize(key.name.size() - 2);
            key.strokes = 2;
        }
        out.push_back(std::move(key));
        // The loop's own increment then steps past the closing brace.
        i = close;
    }
    return out;
}

// The mutex guards only the position, which the main loop writes and other threads read; bus and
// session are set in connect() before anyone else has the object.
struct RemoteDesktop::Parts {
    GDBusConnection* bus = nullptr;
    std::string session;
    mutable std::mutex mutex;
    std::pair<double, double> at;  // the pointer in the learned surface

    // Blocks until the reply or the time limit. A floating args is consumed by the call, so
    // callers pass a fresh g_variant_new and free nothing; null stands for no arguments.
    std::expected<void, std::string> call(const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, service, session.c_str(), session_interface, method, args,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, &error);
        if (reply == nullptr) return std::unexpected(take_error(error, std::string("RemoteDesktop ") + method));
        g_variant_unref(reply);
        return {};
    }
};

RemoteDesktop::RemoteDesktop(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

RemoteDesktop::~RemoteDesktop() {
    if (parts_->bus == nullptr) return;
    // The session path is empty when CreateSession failed, and then there is nothing to stop. Stop
    // needs the connection still open, so it precedes the close; its result is dropped because a
    // destructor has nobody to tell.
    if (!parts_->session.empty()) (void)parts_->call("Stop", nullptr);
    g_dbus_connection_close_sync(parts_->bus, nullptr, nullptr);
    g_object_unref(parts_->bus);
}

std::expected<std::unique_ptr<RemoteDesktop>, std::string> RemoteDesktop::connect() {
    auto parts = std::make_unique<Parts>();
    GError* error = nullptr;
    // A connection of its own: the session belongs to the connection that made it.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return std::unexpected(take_error(error, "no session bus"));
    parts->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (parts->bus == nullptr) return std::unexpected(take_error(error, "cannot connect to the session bus"));
    // From here on every early return destroys this object, which stops a created session and
    // closes the bus. Plain new is used because make_unique cannot reach the private constructor.
    std::unique_ptr<RemoteDesktop> desktop(new RemoteDesktop(std::move(parts)));
    GVariant* reply = g_dbus_connection_call_sync(desktop->parts_->bus, service, "/org/gnome/Mutter/RemoteDesktop", service,
                                                  "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                  call_limit_ms, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error, "the compositor gave no remote-desktop session"));
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // "&o" only borrows the path from the reply, so it is copied before the reply is released.
    desktop->parts_->session = path;
    g_variant_unref(reply);
    if (auto started = desktop->parts_->call("Start", nullptr); !started) return std::unexpected(started.error());
    // The seat has the session's keyboard and pointer once each has been used.
    for (bool pressed : {true, false})
        if (auto done = desktop->key(GDK_KEY_Shift_L, pressed); !done) return std::unexpected(done.error());
    if (auto moved = desktop->move_by(1, 1); !moved) return std::unexpected(moved.error());
    // Far enough right and down for any monitor: the pointer stops at the lower right corner.
    if (auto homed = desktop->move_by(100000, 100000); !homed) return std::unexpected(homed.error());
    return desktop;
}

std::expected<void, std::string> RemoteDesktop::key(unsigned keysym, bool pressed) {
    return parts_->call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

std::expected<void, std::string> RemoteDesktop::type(const std::string& text, int delay_ms) {
    return type_keys(key_names(text), delay_ms);
}

// Stops at the first failure. "aB" at 40 ms goes out as a down, a up, a 40 ms wait, Shift down, B
// down, B up, Shift up. There is no wait between the strokes of one key, nor after the last key.
std::expected<void, std::string> RemoteDesktop::type_keys(const std::vector<TextKey>& keys, int delay_ms) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& [name, strokes] = keys[i];
        unsigned sym = keysym_of(name);
        if (sym == 0) return std::unexpected("no keysym for '" + name + "'");
        const bool shift = on_shift_level(sym);
        if (shift)
            if (auto done = key(GDK_KEY_Shift_L, true); !done) return done;
        for (int s = 0; s < strokes; ++s)
            for (bool pressed : {true, false})
                if (auto done = key(sym, pressed); !done) return done;
        if (shift)
            if (auto done = key(GDK_KEY_Shift_L, false); !done) return done;
        if (i + 1 < keys.size() && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    return {};
}

namespace {

// The ibus daemon the shell started for the session: with_gnome keeps the session's home in its
// runtime folder, where the daemon writes its id (0 when none is found).
int session_ibus_pid() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return 0;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields an empty iteration instead
    // of an exception, and the result is 0.
    for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(runtime) / "home/.config/ibus/bus", error)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("IBUS_DAEMON_PID=")) return std::atoi(line.c_str() + 16);
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> RemoteDesktop::type_last_late(const std::string& text, int delay_ms, int late_ms) {
    std::vector<TextKey> keys = key_names(text);
    // Nothing to delay, so an empty text succeeds even where no daemon runs.
    if (keys.empty()) return {};
    const int pid = session_ibus_pid();
    // kill() with 0 or a negative id would signal a whole process group, so such a value must not
    // get past this point.
    if (pid <= 0) return std::unexpected("no ibus daemon of the session's to stop (XDG_RUNTIME_DIR/home/.config/ibus/bus)");
    const std::vector<TextKey> before(keys.begin(), keys.end() - 1);
    if (auto done = type_keys(before, delay_ms); !done) return done;
    // type_keys does not wait after its final key, so the gap before the held-back key is made
    // here.
    if (!before.empty() && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (::kill(pid, SIGSTOP) != 0) return std::unexpected("cannot stop the session's ibus daemon");
    // Going on whatever happens next (a detached thread, which outlives a failed call).
    std::thread([pid, late_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
        ::kill(pid, SIGCONT);
    }).detach();
    // Sent while the daemon is stopped. With "abc", 40 and 300, a and b go out normally, the
    // daemon stops, c is sent, and the daemon resumes about 300 ms after it was stopped.
    return type_keys({keys.back()}, 0);
}

std::expected<void, std::string> RemoteDesktop::move_by(double dx, double dy) {
    return parts_->call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

std::expected<void, std::string> RemoteDesktop::left_button(bool pressed) {
    return parts_->call("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, pressed));
}

std::pair<double, double> RemoteDesktop::pointer() const {
    std::lock_guard lock(parts_->mutex);
    return parts_->at;
}

// From a remembered (300, 100), a click at (60, 20) moves by (-240, -80). The new position is
// stored for the next call to start from, and the lock is dropped before the blocking calls. With
// clicks 0 the pointer only moves.
std::expected<void, std::string> RemoteDesktop::click_at(double x, double y, int clicks) {
    std::pair<double, double> from;
    {
        std::lock_guard lock(parts_->mutex);
        from = parts_->at;
        parts_->at = {x, y};
    }
    if (auto moved = move_by(x - from.first, y - from.second); !moved) return moved;
    for (int i = 0; i < clicks; ++i)
        for (bool pressed : {true, false})
            if (auto done = left_button(pressed); !done) return done;
    return {};
}

void RemoteDesktop::pointer_in(GtkWidget* toplevel, std::function<void(std::string)> done) {
    struct Learning {
        // Both pointers are borrowed: the desktop and the window must outlive the polling, which
        // can last 180 s.
        RemoteDesktop* desktop;
        GtkWidget* toplevel;
        std::function<void(std::string)> done;
        int tries = 0;
    };
    std::pair<double, double> at;
    if (pointer_seen(toplevel, at)) {
        std::lock_guard lock(parts_->mutex);
        parts_->at = at;
        done("");
        return;
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    // The first step pins the pointer to the lower right corner wherever it was, which makes the
    // second predictable: on a 1920 by 1080 monitor, (-960, -540) from there is the middle.
    for (auto step : {std::pair<double, double>{100000, 100000}, {-area.width / 2.0, -area.height / 2.0}})
        if (auto moved = move_by(step.first, step.second); !moved) {
            done(moved.error());
            return;
        }
    // The toolkit learns of the motion only through events the main loop handles, so the position
    // is polled from a timeout rather than read right after the calls.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* learning = static_cast<Learning*>(data);
            std::pair<double, double> at;
            if (pointer_seen(learning->toplevel, at)) {
                {
                    std::lock_guard lock(learning->desktop->parts_->mutex);
                    learning->desktop->parts_->at = at;
                }
                learning->done("");
            } else if (++learning->tries < 180 * 1000 / 20) {
                // 180 * 1000 / 20 is 9000 polls, 20 ms apart; the state stays allocated for the
                // next one.
                return G_SOURCE_CONTINUE;
            } else {
                learning->done("the pointer did not reach the window in the monitor's middle within 180 s");
            }
            // Reached on success and on giving up alike, after done has run; the source is removed
            // with it, so the freed state is not polled again.
            delete learning;
            return G_SOURCE_REMOVE;
        },
        new Learning{this, toplevel, std::move(done)});
}

}  // namespace qv_gnome
