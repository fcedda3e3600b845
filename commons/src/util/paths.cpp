#include "util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/unicode.h"

namespace installer_commons::util {

std::string expand_tilde(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty() || !is_valid_utf8(home)) return std::string(path);
    return home + std::string(path.substr(1));
}

}  // namespace installer_commons::util
