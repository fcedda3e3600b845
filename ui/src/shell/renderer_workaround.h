#pragma once

namespace installer_ui::shell {

// Must run before the first web view is created.
void apply_renderer_workarounds();

// Must run before the first web view is created.
void apply_script_engine_settings();

}  // namespace installer_ui::shell
