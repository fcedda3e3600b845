#pragma once
// `settings.ssh`: the login user and key files with which the installer reaches the machines.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/debug_text.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::config {

// One key file; the same record names the public and the private key.
struct PublicKeyConfig {
    std::filesystem::path path;

    bool operator==(const PublicKeyConfig&) const = default;
};

struct SshConfig {
    std::string user;
    PublicKeyConfig public_key;
    PublicKeyConfig private_key;
    // The private key's passphrase: written into the (owner-only) state file as it is, never
    // shown in diagnostic text.
    std::optional<util::SecretString> private_key_password;

    bool operator==(const SshConfig&) const = default;
};

util::Result<PublicKeyConfig> read_public_key_config(const doc::Cursor& c);
util::Result<SshConfig> read_ssh_config(const doc::Cursor& c);
// Fail with "path contains invalid UTF-8 characters" for a key path that is not valid UTF-8.
util::Result<doc::Value> write_public_key_config(const PublicKeyConfig& key);
util::Result<doc::Value> write_ssh_config(const SshConfig& ssh);

// Diagnostic text, the passphrase shown as [REDACTED]:
//   SshConfig { user: "root", public_key: PublicKeyConfig { path: "/k.pub" }, ... }
std::string diagnostic_text(const PublicKeyConfig& key, util::DebugLayout layout = util::DebugLayout::one_line);
std::string diagnostic_text(const SshConfig& ssh, util::DebugLayout layout = util::DebugLayout::one_line);

inline std::ostream& operator<<(std::ostream& out, const PublicKeyConfig& key) { return out << diagnostic_text(key); }
inline std::ostream& operator<<(std::ostream& out, const SshConfig& ssh) { return out << diagnostic_text(ssh); }

}  // namespace installer_commons::config
