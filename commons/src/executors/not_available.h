#pragma once
// The failure of a step whose work this build does not carry yet.
#include <string_view>

#include "util/error.h"

namespace installer_commons::executors {

// "<display name>: not available yet in this build of the installer"
util::Error not_available_yet(std::string_view display_name);

}  // namespace installer_commons::executors
