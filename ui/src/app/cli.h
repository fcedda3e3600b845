#pragma once
// The command-line plugin: the process's arguments read against the option definitions.
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace installer_ui::app {

// Nothing when the parser rejects the command line (an unknown option, an option without its
// value, a stray argument). A request for help or the version is not acted on: it prints
// nothing and the program starts as usual. `args` holds argv[1..].
std::optional<CliMatches> parse_command_line(const std::vector<std::string>& args);

}  // namespace installer_ui::app
