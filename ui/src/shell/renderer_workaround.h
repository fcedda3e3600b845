#pragma once

namespace installer_ui::shell {

// Must run before the first web view is created.
void apply_renderer_workarounds();

}  // namespace installer_ui::shell
