/*
 * Picks the state directory from the environment, the home directory or a bare relative name, and
 * passes each candidate through the same tilde expansion and absolute-path step.
 */
#include "context/state_dir.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "util/paths.h"
#include "util/unicode.h"

namespace installer_commons::context {
namespace {

std::optional<std::string> home_dir() {
    // An empty HOME counts as unset, so the lookup goes on to the user's passwd entry.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

std::filesystem::path absolute_state_dir(std::filesystem::path path) {
    std::string text = util::expand_tilde(path.string());
    if (text.empty()) return {};
    std::error_code ec;
    // The error_code overload reports a failure here instead of throwing, which lets the expanded
    // text serve as the fallback.
    auto absolute = std::filesystem::absolute(text, ec);
    if (ec) return text;
    return absolute;
}

std::filesystem::path default_state_dir() {
    const char* value = std::getenv("INSTALLER_STATE_DIR");
    if (value != nullptr && util::is_valid_utf8(value)) return absolute_state_dir(value);
    // With HOME=/srv/op this gives /srv/op/.vantel-installer.
    if (auto home = home_dir()) return absolute_state_dir(std::filesystem::path(*home) / ".vantel-installer");
    // Resolved against the working directory, so the result depends on where the process runs.
    return absolute_state_dir(".vantel-installer");
}

}  // namespace installer_commons::context
