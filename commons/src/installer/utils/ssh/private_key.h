#pragma once
// The SSH client's private keys: where a key comes from, the decoded key, and its loading
// (file or inline text, optional passphrase) with failures classified as not found, format
// or decryption.
#include <libssh/libssh.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "installer/utils/ssh/ssh_error.h"
#include "util/paths.h"
#include "util/secret.h"

namespace installer_commons::installer::utils::ssh {

// Where a private key comes from.
struct KeyPath {
    std::string path;  // as configured; a leading tilde is expanded when the key is loaded
};
struct InlineKey {
    util::SecretString text;  // the key file's content
};
using PrivateKeySource = std::variant<KeyPath, InlineKey>;

// A decoded private key (with its public part). Immutable once made.
class PrivateKey {
public:
    explicit PrivateKey(ssh_key key) : key_(key) {}
    ~PrivateKey();
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    ssh_key get() const { return key_; }
    enum ssh_keytypes_e type() const { return ssh_key_type(key_); }
    bool is_rsa() const;
    // "Rsa", "Ed25519", "EcdsaNistP256" ...
    std::string algorithm_name() const;
    // "SHA256:" + unpadded Base64 of the public key's digest.
    std::string fingerprint() const;

private:
    ssh_key key_;
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

using util::expand_tilde;

// Decodes a key: the OpenSSH format, PKCS#1 and SEC1 PEM (also with legacy encryption) and
// PKCS#8. A present but empty passphrase is used as an empty passphrase. Never prompts.
std::expected<PrivateKeyPtr, SshError> load_private_key(const PrivateKeySource& source,
                                                         const std::optional<util::SecretString>& passphrase);

}  // namespace installer_commons::installer::utils::ssh
