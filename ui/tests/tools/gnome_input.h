// Test-support input for a window on GNOME's own compositor (a headless gnome-shell, with_gnome):
// real keys and clicks through the compositor's remote-desktop service
// (org.gnome.Mutter.RemoteDesktop on the session bus), so that they reach the window as the
// operator's keyboard and mouse do, through the compositor's input method (the shell's ibus)
// and with the compositor's own times. The service moves the pointer only relatively: where the
// pointer is in the window's surface is learned once from the toolkit and followed from there.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

namespace qv_gnome {

// One key of a text: the name of its keysym (a character stands for itself) and how many times
// it is struck at once.
struct TextKey {
    std::string name;
    int strokes = 1;
};
// A text as the keys that type it: its characters, and "{name}" as the key of the keysym of
// that name ("{Return}", "{dead_acute}"; "{name*2}" that key struck twice at once).
std::vector<TextKey> key_names(const std::string& text);

// One remote-desktop session of the compositor, on a bus connection of its own, kept for the
// process's life. Any thread may call it; calls go out in order and each returns once the
// compositor has taken it.
class RemoteDesktop {
public:
    // Creates and starts the session, strikes one Shift and moves the pointer once (until
    // then the seat offers its clients no keyboard), then homes the pointer to the lower right
    // corner, which is not the shell's hot corner.
    static std::expected<std::unique_ptr<RemoteDesktop>, std::string> connect();
    ~RemoteDesktop();
    RemoteDesktop(const RemoteDesktop&) = delete;
    RemoteDesktop& operator=(const RemoteDesktop&) = delete;

    std::expected<void, std::string> key(unsigned keysym, bool pressed);
    // Each key of `text` (key_names) pressed and released, delay_ms apart.
    std::expected<void, std::string> type(const std::string& text, int delay_ms);
    // The same, but the compositor's input method (the shell's ibus daemon) is stopped right
    // before the last key and goes on `late_ms` later, while this returns at once: the compositor
    // hands that key to the window only after what comes next (a click), as a busy input method
    // makes it do.
    std::expected<void, std::string> type_last_late(const std::string& text, int delay_ms, int late_ms);
    std::expected<void, std::string> move_by(double dx, double dy);
    std::expected<void, std::string> left_button(bool pressed);

    // Where the pointer is in the surface of the window it was learned in (pointer_in).
    std::pair<double, double> pointer() const;
    // A left click at (x, y) of that surface: the pointer moved there, pressed and released
    // `clicks` times.
    std::expected<void, std::string> click_at(double x, double y, int clicks = 1);

    // Learns where the pointer is in `toplevel`'s surface, from the toolkit's own record of it;
    // when the pointer is not in that surface, homes it and moves it to the monitor's middle
    // first. Calls `done` on the main loop with "" or the failure. Main thread only.
    void pointer_in(GtkWidget* toplevel, std::function<void(std::string)> done);

private:
    struct Parts;
    explicit RemoteDesktop(std::unique_ptr<Parts> parts);
    std::expected<void, std::string> type_keys(const std::vector<TextKey>& keys, int delay_ms);
    std::unique_ptr<Parts> parts_;
};

}  // namespace qv_gnome
