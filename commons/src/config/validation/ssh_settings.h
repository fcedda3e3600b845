#pragma once
// Checks of the SSH settings before they are used: a login user, and key paths that name
// existing regular files. Only the file system's metadata is read; the key files are never
// opened.
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/config_validation_error.h"
#include "config/ssh_config.h"
#include "config/validation/field_errors.h"

namespace installer_commons::config::validation {

// Empty for an empty path or one that (after "~" or "~/" is replaced by the home directory)
// names a regular file, links followed. Otherwise the field "path" holds one
// "path_does_not_exist" error whose message shows the expanded path and whose `path`
// parameter repeats the text as received.
FieldErrorMap validate_key_path(std::string_view path);

// validate_key_path, then, for a regular file, whether it is a private key at all: a file that
// begins as a public key does (an OpenSSH ".pub" line, or a PEM/RFC 4716 public key block)
// gives the field "path" one "not_a_private_key" error. Only the file's first bytes are read.
FieldErrorMap validate_private_key_path(std::string_view path);

// `user` ("length" error when empty), then `public_key` and `private_key` as nested maps of
// validate_key_path.
FieldErrorMap validate_ssh_config(const SshConfig& ssh);

// The configuration errors of a non-empty map of validate_ssh_config: MissedSshConfig for the
// user, PathDoesNotExist for the public key, SshPrivateKeyNotFound(private_key_path) for the
// private key (which ends the list). Never empty.
std::vector<ConfigValidationError> ssh_config_errors(const FieldErrorMap& map,
                                                     const std::filesystem::path& private_key_path);

}  // namespace installer_commons::config::validation
