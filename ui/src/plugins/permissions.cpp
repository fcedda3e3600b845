/*
 * Answers two separate questions about a page's call: whether the command name may be used at all,
 * by exact match in a table built at compile time, and whether a URL begins with an accepted
 * scheme. The functions keep no state and report a refusal as a failed Status whose text is meant
 * for the page. Passing the first check says nothing about the second, so a command that opens a
 * URL needs both.
 */
#include "plugins/permissions.h"

#include <algorithm>
#include <array>
#include <string>

namespace installer_ui::plugins {
namespace {

// Sorted, so that a check is one binary search.
constexpr std::array<std::string_view, 98> make_table() {
    // The size must equal the number of entries. Too many do not compile, but too few leave empty
    // names at the end, and the empty command would then be found in the table. Adding a command
    // means raising the 98 here and in the return type.
    std::array<std::string_view, 98> t = {
        // app (8)
        "plugin:app|version", "plugin:app|name", "plugin:app|shell_version", "plugin:app|identifier",
        "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
        "plugin:app|supports_multiple_windows",
        // cli (1)
        "plugin:cli|cli_matches",
        // dialog (3)
        "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
        // event (4)
        "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
        // image (5)
        "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
        "plugin:image|size",
        // menu (22)
        "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
        "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
        "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
        "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
        "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
        // opener (2)
        "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        // path (8)
        "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
        "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
        // resources (1)
        "plugin:resources|close",
        // tray (12)
        "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
        "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
        "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
        "plugin:tray|set_tooltip", "plugin:tray|set_visible",
        // webview (4)
        "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
        "plugin:webview|webview_position", "plugin:webview|webview_size",
        // window (28)
        "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
        "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
        "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
        "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
        "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
        "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
        "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
        "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
        "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
        "plugin:window|title",
    };
    // The entries above are grouped by plugin and not in order inside a group ("version" stands
    // before "name"); std::binary_search is only valid on the sorted array.
    std::sort(t.begin(), t.end());
    return t;
}

constexpr auto table = make_table();

}  // namespace

// The view is of a constant with static lifetime, so it stays valid; its order is the sorted one,
// not the grouping by plugin.
std::span<const std::string_view> permitted_plugin_commands() { return table; }

// Tests the prefix only: "plugin:foo|bar" is a plugin command here, yet check_plugin_permission
// refuses it.
bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

installer_commons::util::Status check_plugin_permission(std::string_view window_label, std::string_view command,
                                                        ContentOrigin origin) {
    // All three conditions must hold, so remote content is refused even in the main window. A name
    // without the plugin prefix, such as "install", is not in the table and fails too.
    if (origin == ContentOrigin::local && window_label == main_window_label &&
        std::binary_search(table.begin(), table.end(), command)) {
        return {};
    }
    return installer_commons::util::fail("Command " + std::string(command) + " not allowed by ACL");
}

installer_commons::util::Status check_open_url_scope(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(prefix)) return {};
    }
    return installer_commons::util::fail("Not allowed to open url " + std::string(url));
}

}  // namespace installer_ui::plugins
