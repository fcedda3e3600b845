#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::util {

// "~" and "~/..." get the home directory ($HOME, else the password database) in place of the
// tilde; any other text (also "~user/...") is answered unchanged, and so is every text when
// the home directory is unknown or not valid UTF-8.
std::string expand_tilde(std::string_view path);

// The path of an executable: a name with a slash is taken as it is (relative to the current
// directory), otherwise the first regular, executable file among the PATH entries ("~" at the
// start of an entry is the home directory).
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace installer_commons::util
