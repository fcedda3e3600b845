#pragma once
#include <string_view>

namespace installer_ui::plugins {

// The name of the script-message channel the bridge posts to.
inline constexpr std::string_view bridge_channel = "qvBridge";

// The script injected at document start into the window's main frame: the command bridge
// (window.__QV_BRIDGE__), the page-side event listener registry
// (window.__QV_EVENT_PLUGIN_INTERNALS__), the opener's link capture and the native alert.
std::string_view bridge_script();

}  // namespace installer_ui::plugins
