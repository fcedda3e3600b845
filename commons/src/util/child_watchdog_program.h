#pragma once
// The child watchdog program (commons/watchdog/main.cpp), built with the library and compiled
// into it as bytes, so that every program that links the library starts the same watchdog
// wherever it is installed or built.
#include <string_view>

namespace installer_commons::util::child_watchdog {

// The program's executable file, whole.
std::string_view program_image();

}  // namespace installer_commons::util::child_watchdog
