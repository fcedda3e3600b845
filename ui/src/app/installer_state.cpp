/*
 * Runs the core's builder with the given overrides, moves the finished installer to the heap for
 * its later owner, and passes a build error through unchanged.
 */
#include "app/installer_state.h"

#include "installer/builder.h"

namespace installer_ui::app {

installer_commons::util::Result<std::unique_ptr<Installer>> build_installer(
    const installer_commons::installer::PipelineOverrides& overrides) {
    auto built = installer_commons::installer::build_installer(overrides);
    if (!built) return std::unexpected(built.error());
    return std::make_unique<Installer>(std::move(*built));
}

}  // namespace installer_ui::app
