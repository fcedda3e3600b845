#pragma once
// ---------------------------------------------------------------------------------------------
// SEAM: the installer assembly.
//
// The installer of the process is the core's `Installer` (installation context, executor
// pipeline, state store, telemetry recorder). Until the state store lands, `build_installer`
// is a stand-in: it makes the installer from the default configuration and a context over the
// state directory, with no executors and no store (a null store: the commands that ask it
// treat that as "cannot tell").
//
// To connect the real assembly: let `build_installer` open the file store on the state
// directory, choose the configuration (the persisted one, else the default), resolve the
// deployment id into the recorder, adopt the persisted run state, load the catalogue, create
// the executors, and yield its error text on failure; set-up then stops the start in order
// with that text (app/setup.cpp). The mutex below is what the locking commands wait on.
// ---------------------------------------------------------------------------------------------
#include <memory>

#include "app/async_mutex.h"
#include "installer/installer.h"
#include "util/error.h"

namespace installer_ui::app {

using Installer = installer_commons::installer::Installer;

// Builds the one installer of the process; called once by set-up, after the override cells
// are final, on the calling thread.
installer_commons::util::Result<std::unique_ptr<Installer>> build_installer();

// The installer mutex: the managed state through which the locking commands reach the installer.
using InstallerMutex = AsyncMutex<std::unique_ptr<Installer>>;

}  // namespace installer_ui::app
