#pragma once
// `download_config`: the configuration the operator entered, exported as a YAML file at a
// place chosen in the native save dialog. The wizard's object is written exactly as it
// arrives: not read as a configuration, not validated, not completed.
#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "util/error.h"

namespace installer_ui::commands {

// The export text: one block-style YAML document of the value, mapping keys in ascending byte
// order, texts quoted where they would read back as something else.
installer_commons::util::Result<std::string> export_yaml(const Json& config);

// Writes the text to `path` atomically and owner-only (it holds the passwords as typed): an
// existing file, whatever its mode, is replaced by a new one of mode 0600. Fails with the file
// system's message.
installer_commons::util::Status write_export_file(const std::string& path, std::string_view text);

}  // namespace installer_ui::commands
