#pragma once
// Which plugin commands the page may call. The table grants the window "main", for content
// served from the embedded assets only, the default command sets of the core plugins and of
// the opener, dialog and command-line plugins: 98 commands, nothing denied. The application's
// own commands (install, get_config, ...) need no entry.
#include <span>
#include <string_view>

#include "util/error.h"

namespace installer_ui::plugins {

inline constexpr std::string_view main_window_label = "main";

enum class ContentOrigin { local, remote };

// Every command of the table, "plugin:" + plugin + "|" + command.
std::span<const std::string_view> permitted_plugin_commands();

bool is_plugin_command(std::string_view name);

// Succeeds when the window may call the plugin command from content of that origin; else the
// error "Command <name> not allowed by ACL".
installer_commons::util::Status check_plugin_permission(std::string_view window_label, std::string_view command,
                                                        ContentOrigin origin);

// The opener's URL scope: mailto:*, tel:*, http://*, https://*; else
// "Not allowed to open url " + url.
installer_commons::util::Status check_open_url_scope(std::string_view url);

}  // namespace installer_ui::plugins
