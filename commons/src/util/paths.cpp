/*
 * Turns path text and bare program names into usable paths. Both entry points read the environment
 * afresh on each call and keep no state. find_executable() joins each PATH entry with the name and
 * answers the first candidate that is_executable_file() accepts. It expands tildes in entries
 * through home_directory(), not expand_tilde(), so it looks up the real user instead of the
 * effective one and does no UTF-8 check.
 */
#include "util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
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
    // Dropping only the tilde keeps the slash: with home "/home/u", "~/x" gives "/home/u/x" and
    // "~" gives "/home/u".
    return home + std::string(path.substr(1));
}

namespace {

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a program counts. The regular file test is needed
    // because access() also grants X_OK on searchable folders.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::filesystem::path candidate(name);
    if (name.find('/') != std::string_view::npos) {
        std::error_code ec;
        // Only current_path() can set the error, so an absolute name works even when the current
        // directory is gone.
        const auto full = candidate.is_absolute() ? candidate : std::filesystem::current_path(ec) / candidate;
        if (ec) return std::nullopt;
        return is_executable_file(full) ? std::optional(full) : std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    if (!path_env) return std::nullopt;
    std::string_view rest(path_env);
    while (true) {
        const auto colon = rest.find(':');
        std::string entry(rest.substr(0, colon));
        std::filesystem::path dir(entry);
        if (entry == "~" || entry.starts_with("~/")) {
            // "~/bin" becomes home / "bin", while "~" and "~/" give the home directory itself.
            // With no home known, the entry stays a literal relative path.
            if (auto home = home_directory()) dir = *home / std::filesystem::path(entry.size() > 2 ? entry.substr(2) : "");
        }
        // An empty entry, as in "/bin::/usr/bin", gives an empty dir, so the bare name is looked
        // up in the current directory.
        const auto full = dir / candidate;
        if (is_executable_file(full)) return full;
        // The test comes after the candidate check, so the last entry, or a PATH without a colon,
        // is still tried.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace installer_commons::util
