#pragma once
// The fixed description of the application: identity, its one window, the window icon, the
// command-line option definitions and the embedded front end. Nothing in it changes while the
// program runs.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "assets/assets.h"

namespace installer_ui::app {

struct OptionDefinition {
    std::string_view name;
    char short_name;  // 0: none
    bool takes_value;
    std::string_view description;
};

struct WindowSettings {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Quorvane Installer";
    int width = 1200;
    int height = 650;
};

struct AppContext {
    std::string_view product_name = "Quorvane Installer";
    std::string_view version = "0.1.0";
    std::string_view identifier = "com.quorvane.installer";
    std::string_view package_name = "installer-ui";
    WindowSettings window;
    std::string_view cli_description = "Quorvane Installer";
    std::vector<OptionDefinition> options;
    // 32 x 32 RGBA, rows from the top.
    const std::array<std::uint8_t, 32 * 32 * 4>* icon_rgba = nullptr;
    std::shared_ptr<assets::AssetProvider> assets;
};

// The five options, in order: bundle (b), harbor-host, harbor-username, harbor-password
// (each with a value) and the flag ignore-update.
const std::vector<OptionDefinition>& option_definitions();

const std::array<std::uint8_t, 32 * 32 * 4>& window_icon_rgba();

// Builds the context; cannot fail with the built-in values.
AppContext make_app_context();

}  // namespace installer_ui::app
