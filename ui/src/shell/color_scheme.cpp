/*
 * Asks the desktop portal over the session bus for the color-scheme setting and copies a clear
 * answer into GTK's default settings. Each failure on the way, from a missing bus to a reply of
 * another type, leaves the GTK setting as it was. GTK must be initialised first, since
 * gtk_settings_get_default() needs a default display.
 */
#include "shell/color_scheme.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace installer_ui::shell {

void follow_desktop_color_scheme() {
    // Only an existing session bus: GIO would otherwise try to launch one for the X display.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool has_bus = (address != nullptr && *address != '\0') ||
                   (runtime != nullptr && std::filesystem::exists(std::string(runtime) + "/bus"));
    if (!has_bus) return;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return;
    }
    // Blocks the calling thread for 500 ms at most; a portal that hangs then counts as a failed
    // call.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Older portals wrap the value once more.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        // g_variant_get_variant() returns a new reference, so the outer value can be released. A
        // reply of (<<uint32 1>>,) takes one pass to reach 1, and (<uint32 1>,) takes none.
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    // 0: no preference, 1: prefer dark, 2: prefer light.
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(value);
        if (scheme == 1 || scheme == 2)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1, nullptr);
    }
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
}

}  // namespace installer_ui::shell
