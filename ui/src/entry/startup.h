#pragma once
// The process entry's own work before any window exists: the state directory must exist, be a
// directory and take a probe file; otherwise the installer does not start.
#include <filesystem>
#include <string>

#include "util/error.h"

namespace installer_ui::entry {

// Makes sure `dir` exists (creating every missing level, 0777 before the umask) and is a
// directory (links followed), then creates, writes and removes a probe file in it.
installer_commons::util::Status prepare_state_dir(const std::filesystem::path& dir);
// The same for the default state directory (INSTALLER_STATE_DIR, else ~/.vantel-installer).
installer_commons::util::Status prepare_state_dir();

// "State directory '<dir>' is not writable: <cause>"
installer_commons::util::Error state_dir_not_writable(const std::filesystem::path& dir,
                                                      const installer_commons::util::Error& cause);

// The message box text: the error, a blank line, and the advice naming INSTALLER_STATE_DIR.
std::string startup_error_text(const installer_commons::util::Error& error);

// Logs "Cannot start: <error>" and shows the native error box until the operator closes it.
// Without a display the box is skipped and nothing waits.
void show_startup_error(const installer_commons::util::Error& error);

}  // namespace installer_ui::entry
