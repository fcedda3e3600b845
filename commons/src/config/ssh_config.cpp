/*
 * Converts the SSH settings between their document form and the structs, and renders them as
 * diagnostic text. Reading hands a table of fields to doc::read_record, and the key-file reader
 * doubles as the field reader for both keys of the outer record. Writing builds mappings with the
 * same names and nesting as those tables, so a field renamed on one side must be renamed on the
 * other. The passphrase takes two different paths: the writer passes it to doc::secret_value,
 * while the diagnostic text gets a fixed marker.
 */
#include "config/ssh_config.h"

#include "doc/typed_values.h"
#include "util/unicode.h"

namespace installer_commons::config {

util::Result<PublicKeyConfig> read_public_key_config(const doc::Cursor& c) {
    static const std::vector<doc::Field<PublicKeyConfig>> fields{
        doc::required<PublicKeyConfig, std::filesystem::path>("path", &PublicKeyConfig::path, doc::read_path),
    };
    return doc::read_record(c, "PublicKeyConfig", fields);
}

util::Result<SshConfig> read_ssh_config(const doc::Cursor& c) {
    // Built on the first call and reused by later ones; the table holds only names, member
    // pointers and readers, nothing of a particular document.
    static const std::vector<doc::Field<SshConfig>> fields{
        doc::required<SshConfig, std::string>("user", &SshConfig::user, doc::read_string),
        doc::required<SshConfig, PublicKeyConfig>("public_key", &SshConfig::public_key, read_public_key_config),
        doc::required<SshConfig, PublicKeyConfig>("private_key", &SshConfig::private_key, read_public_key_config),
        doc::optional<SshConfig, util::SecretString>("private_key_password", &SshConfig::private_key_password,
                                                      doc::read_secret_text),
    };
    return doc::read_record(c, "SshConfig", fields);
}

util::Result<doc::Value> write_public_key_config(const PublicKeyConfig& key) {
    auto v = doc::Value::mapping();
    // A path that is not valid UTF-8 ends the function here with its error, so the caller gets no
    // half-filled mapping.
    v.set("path", QV_TRY(doc::path_value(key.path)));
    return v;
}

util::Result<doc::Value> write_ssh_config(const SshConfig& ssh) {
    auto v = doc::Value::mapping();
    v.set("user", doc::Value::string(ssh.user));
    v.set("public_key", QV_TRY(write_public_key_config(ssh.public_key)));
    v.set("private_key", QV_TRY(write_public_key_config(ssh.private_key)));
    // Left out when there is none, never written as null.
    if (ssh.private_key_password) v.set("private_key_password", doc::secret_value(*ssh.private_key_password));
    return v;
}

std::string diagnostic_text(const PublicKeyConfig& key, util::DebugLayout layout) {
    return util::debug_struct("PublicKeyConfig", {{"path", util::debug_quoted(key.path.native())}}, layout);
}

std::string diagnostic_text(const SshConfig& ssh, util::DebugLayout layout) {
    std::optional<std::string> password;
    // Only the presence of a passphrase is carried over, so the output still tells a set one from
    // an absent one without copying its text.
    if (ssh.private_key_password) password = std::string(util::SecretString::redacted);
    return util::debug_struct("SshConfig",
                              {
                                  {"user", util::debug_quoted(ssh.user)},
                                  {"public_key", diagnostic_text(ssh.public_key, layout)},
                                  {"private_key", diagnostic_text(ssh.private_key, layout)},
                                  {"private_key_password", util::debug_optional(password)},
                              },
                              layout);
}

}  // namespace installer_commons::config
