#pragma once
// bcrypt_pbkdf: the key-derivation function that protects encrypted OpenSSH private keys
// (a PBKDF2-like construction with SHA-512 and eksblowfish in place of HMAC).
#include <cstdint>
#include <span>

namespace installer_commons::installer::utils::ssh {

// Fills `key` from the passphrase and salt with `rounds` rounds. Answers false on arguments the
// function is not defined for: an empty passphrase or salt, no rounds, an empty key or one longer
// than 1024 bytes.
bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> key);

}  // namespace installer_commons::installer::utils::ssh
