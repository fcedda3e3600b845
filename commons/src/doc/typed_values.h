#pragma once
// Readers and writers for two value types read like texts: file-system paths (messages name
// them "path string") and secret texts (held in a wiped buffer, never shown).
#include <filesystem>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::doc {

// In YAML any scalar as its text, in JSON a string; otherwise "invalid type: <found>,
// expected path string".
util::Result<std::filesystem::path> read_path(const Cursor& c);
// The path's text; a path that is not valid UTF-8 fails with "path contains invalid UTF-8
// characters".
util::Result<Value> path_value(const std::filesystem::path& path);

// A text (read_string's rules) moved into a secret holder; the temporary copy is wiped.
util::Result<util::SecretString> read_secret_text(const Cursor& c);
Value secret_value(const util::SecretString& secret);

}  // namespace installer_commons::doc
