#pragma once
#include <string>
#include <string_view>

namespace installer_commons::util {

// "~" and "~/..." get the home directory ($HOME, else the password database) in place of the
// tilde; any other text (also "~user/...") is answered unchanged, and so is every text when
// the home directory is unknown or not valid UTF-8.
std::string expand_tilde(std::string_view path);

}  // namespace installer_commons::util
