#include "app/installer_seam.h"

namespace installer_ui::app {

installer_commons::util::Result<std::unique_ptr<Installer>> build_installer() {
    return std::make_unique<Installer>();
}

}  // namespace installer_ui::app
