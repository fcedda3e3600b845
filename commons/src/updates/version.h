#pragma once
// Reading of version texts such as the installer's own release version and the version of
// a published update manifest.
#include <string_view>

#include "util/error.h"
#include "util/semver.h"

namespace installer_commons::updates {

// Removes white space at both ends (any Unicode white space), then every leading lower-case
// "v", and parses the rest as a semantic version. The error's message is
// "invalid semver version: " followed by the text exactly as passed in; its cause is the
// version parser's message.
util::Result<util::SemVer> parse_version(std::string_view text);

}  // namespace installer_commons::updates
