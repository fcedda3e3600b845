/*
 * Assembles an installer on the heap from the default configuration and the default state
 * directory, then hands its ownership to the caller; no branch here returns an error.
 */
#include "app/installer_seam.h"

#include "config/config.h"
#include "context/install_context.h"
#include "context/state_dir.h"

namespace installer_ui::app {

namespace core = installer_commons;

installer_commons::util::Result<std::unique_ptr<Installer>> build_installer() {
    auto installer = std::make_unique<Installer>();
    installer->context =
        core::context::new_install_context(core::config::default_config(), core::context::default_state_dir());
    // One record shared by the installer and its context.
    installer->context.telemetry = installer->telemetry;
    return installer;
}

}  // namespace installer_ui::app
