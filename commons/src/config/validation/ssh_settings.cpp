#include "config/validation/ssh_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

namespace {

// Whether a file's first bytes are those of a public key: the OpenSSH one-line form
// ("ssh-ed25519 AAAA...", "ecdsa-sha2-nistp256 ...", security-key types) or a public key block.
bool begins_as_public_key(std::string_view head) {
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n'))
        head.remove_prefix(1);
    for (std::string_view prefix : {"ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-", "---- BEGIN SSH2 PUBLIC KEY ----",
                                    "-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----"}) {
        if (head.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

FieldErrorMap validate_private_key_path(std::string_view path) {
    FieldErrorMap map = validate_key_path(path);
    if (!map.is_empty() || path.empty()) return map;
    const std::string expanded = util::expand_tilde(path);
    const int fd = ::open(expanded.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // An unreadable file is left to the key's loading, which names the reason.
    if (fd < 0) return map;
    // Enough for the longest prefix; of a private key this is only its armour line.
    std::array<char, 40> buf{};
    ssize_t n;
    do {
        n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n > 0 && begins_as_public_key(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        map.add("path", FieldError{"not_a_private_key",
                                   "This is a public key, not a private key: " + expanded +
                                       " (choose the file without .pub)",
                                   {{"path", std::string(path)}}});
    }
    std::memset(buf.data(), 0, buf.size());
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
