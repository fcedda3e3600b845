#include "config/validation/ssh_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/paths.h"
#include "util/unicode.h"

namespace installer_commons::config::validation {

FieldErrorMap validate_key_path(std::string_view path) {
    FieldErrorMap map;
    if (path.empty()) return map;
    const std::string expanded = util::expand_tilde(path);
    struct stat st {};
    // stat follows links: a broken link, a missing object and an unreachable one all fail here.
    if (::stat(expanded.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return map;
    map.add("path", FieldError{"path_does_not_exist", "Key file not found: " + expanded, {{"path", std::string(path)}}});
    return map;
}

FieldErrorMap validate_ssh_config(const SshConfig& ssh) {
    FieldErrorMap map;
    if (ssh.user.empty()) map.add("user", FieldError{"length", std::nullopt, {{"min", 1}, {"value", ssh.user}}});
    map.add_nested("public_key", validate_key_path(ssh.public_key.path.native()));
    map.add_nested("private_key", validate_key_path(ssh.private_key.path.native()));
    return map;
}

std::vector<ConfigValidationError> ssh_config_errors(const FieldErrorMap& map,
                                                     const std::filesystem::path& private_key_path) {
    std::vector<ConfigValidationError> errors;
    const auto& entries = map.entries();
    if (auto it = entries.find("user"); it != entries.end() && std::holds_alternative<FieldErrorMap::List>(it->second))
        errors.emplace_back(ConfigValidationError::MissedSshConfig{});
    if (entries.contains("public_key")) errors.emplace_back(ConfigValidationError::PathDoesNotExist{});
    if (entries.contains("private_key")) {
        errors.emplace_back(ConfigValidationError::SshPrivateKeyNotFound{private_key_path});
        return errors;
    }
    if (errors.empty()) errors.emplace_back(ConfigValidationError::MissedSshConfig{});
    return errors;
}

}  // namespace installer_commons::config::validation
