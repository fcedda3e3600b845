#pragma once

namespace installer_ui::shell {

// Makes GTK (and with it the web view's prefers-color-scheme) follow the desktop's light or
// dark preference, read once from the desktop portal. Without a session bus or a portal
// nothing changes.
void follow_desktop_color_scheme();

}  // namespace installer_ui::shell
