#pragma once
// Where the installer keeps what it remembers between runs (config.yaml, meta.yaml,
// deployment-id). Resolving the path does no I/O and never fails.
#include <filesystem>
#include <string_view>

namespace installer_commons::context {

// The directory named by INSTALLER_STATE_DIR (when set and valid UTF-8), else
// ".vantel-installer" under the home directory (the relative name alone without a home
// directory), made absolute by absolute_state_dir.
std::filesystem::path default_state_dir();

// A leading "~" (alone or followed by "/") replaced by the home directory, then made absolute
// against the working directory without resolving links. An empty path stays empty; a path
// that cannot be made absolute is answered as expanded.
std::filesystem::path absolute_state_dir(std::filesystem::path path);

}  // namespace installer_commons::context
