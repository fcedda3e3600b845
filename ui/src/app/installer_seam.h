#pragma once
// ---------------------------------------------------------------------------------------------
// SEAM: the installer assembly.
//
// The installer (configuration, state store, telemetry recorder, installation context, product
// catalogue, executor pipeline) belongs to the installer core, which joins the application
// here. Until it does, `Installer` is an empty stand-in, `build_installer` answers it without
// touching the state directory, and every command that needs the installer answers
// "... is not available yet" (commands/bodies.cpp).
//
// To connect the core: make `Installer` the core's installer type (or hold it here), let
// `build_installer` choose the configuration (the persisted one, else the default), run the
// builder and yield its error text on failure; set-up then stops the start in order with that
// text (app/setup.cpp). The mutex below is what the locking commands wait on.
// ---------------------------------------------------------------------------------------------
#include <memory>

#include "app/async_mutex.h"
#include "util/error.h"

namespace installer_ui::app {

struct Installer {};

// Builds the one installer of the process; called once by set-up, after the override cells
// are final, on the calling thread.
installer_commons::util::Result<std::unique_ptr<Installer>> build_installer();

// The installer mutex: the managed state through which the locking commands reach the installer.
using InstallerMutex = AsyncMutex<std::unique_ptr<Installer>>;

}  // namespace installer_ui::app
