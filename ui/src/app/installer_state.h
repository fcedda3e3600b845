#pragma once
// The installer of the process as the application manages it: built once at set-up from the
// state directory (persisted configuration and run state, deployment id, catalogue, executor
// pipeline) and reached only through the installer mutex.
#include <memory>

#include "app/async_mutex.h"
#include "installer/builder.h"
#include "installer/installer.h"
#include "util/error.h"

namespace installer_ui::app {

using Installer = installer_commons::installer::Installer;

// Builds the one installer of the process; called once by set-up, after the override cells
// are final, on the calling thread. The error text stops the start in order (app/setup.cpp).
installer_commons::util::Result<std::unique_ptr<Installer>> build_installer(
    const installer_commons::installer::PipelineOverrides& overrides = {});

// The installer mutex: the managed state through which the locking commands reach the installer.
using InstallerMutex = AsyncMutex<std::unique_ptr<Installer>>;

}  // namespace installer_ui::app
