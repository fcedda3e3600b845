/*
 * Supplies the fixed application data: the option table, the drawn icon and the context that
 * bundles them with the assets. The table and the icon are function-local statics, built on the
 * first call and kept until exit, which is why the context may hold a bare pointer to the icon
 * while it takes its own copy of the options.
 */
#include "app/context.h"

#include <cmath>

namespace installer_ui::app {

const std::vector<OptionDefinition>& option_definitions() {
    // apply_command_line looks these names up as literals, so a name changed only here would parse
    // but never reach its override cell.
    static const std::vector<OptionDefinition> defs = {
        {"bundle", 'b', true, "Path to the product bundle; overrides $INSTALLER_BUNDLE and the embedded default"},
        {"harbor-host", 0, true, "Harbor registry host; overrides $INSTALLER_HARBOR_HOST and the baked default"},
        {"harbor-username", 0, true,
         "Harbor registry username (empty = anonymous); overrides $INSTALLER_HARBOR_USERNAME and the baked default"},
        {"harbor-password", 0, true,
         "Harbor registry password (empty = anonymous); overrides $INSTALLER_HARBOR_PASSWORD and the baked default"},
        {"ignore-update", 0, false, "Skip the startup check for a newer published installer version"},
    };
    return defs;
}

// A rounded blue square with a white ring: drawn once into a static buffer.
const std::array<std::uint8_t, 32 * 32 * 4>& window_icon_rgba() {
    static const auto icon = [] {
        std::array<std::uint8_t, 32 * 32 * 4> px{};
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
                double cx = x - 15.5, cy = y - 15.5;
                // Distance beyond an inner square of half-width 11: pixel (0, 15) gives hypot(4.5,
                // 0) = 4.5 and is painted, the corner (0, 0) gives about 6.4 and stays
                // transparent.
                double corner = std::hypot(std::max(std::abs(cx) - 11.0, 0.0), std::max(std::abs(cy) - 11.0, 0.0));
                if (corner > 4.5) continue;  // transparent outside the rounded square
                double r = std::hypot(cx, cy);
                // Pixel (23, 15) lies about 7.5 from the centre and turns white; (15, 15) lies
                // about 0.7 away and stays blue.
                bool ring = r > 6.5 && r < 10.0;
                p[0] = ring ? 255 : 41;
                p[1] = ring ? 255 : 82;
                p[2] = ring ? 255 : 204;
                p[3] = 255;
            }
        }
        return px;
    }();
    return icon;
}

AppContext make_app_context() {
    AppContext ctx;
    ctx.options = option_definitions();
    ctx.icon_rgba = &window_icon_rgba();
    ctx.assets = std::make_shared<assets::AssetProvider>();
    return ctx;
}

}  // namespace installer_ui::app
