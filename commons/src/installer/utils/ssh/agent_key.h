#pragma once
// The private key served by the in-process SSH agent: read from an OpenSSH private-key file
// (plain or encrypted with bcrypt_pbkdf) or from a PEM / PKCS#8 file, held decrypted in memory,
// and used to sign agent requests. The key material is overwritten with zeros when released.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "installer/utils/ssh/wire.h"
#include "util/secret.h"

namespace installer_commons::installer::utils::ssh {

// Why a key could not be loaded; maps onto the key kinds of the SSH client's error.
struct KeyLoadError {
    enum class Kind { NotFound, Format, Decrypt };
    Kind kind;
    std::string detail;  // the path for NotFound, else what went wrong

    bool operator==(const KeyLoadError&) const = default;
};

// A signature as the agent answers it: the algorithm name and the raw signature bytes.
struct AgentSignature {
    std::string algorithm;
    Bytes bytes;
    // The SSH signature blob: string algorithm, string bytes.
    Bytes blob() const;
};

class AgentIdentity {
public:
    enum class Type { Rsa, Ed25519, Ecdsa };

    AgentIdentity(const AgentIdentity&) = delete;
    AgentIdentity& operator=(const AgentIdentity&) = delete;
    ~AgentIdentity() = default;  // the private fields wipe themselves

    Type type() const { return type_; }
    // "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256" …
    const std::string& key_type() const { return key_type_; }
    // The public key blob, as an identities answer carries it and a sign request names it.
    const Bytes& public_blob() const { return public_blob_; }
    // "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
    std::string fingerprint() const;

    // Signs `data`. For RSA the flags choose the hash: bit 0x2 (rsa-sha2-256) gives SHA-256,
    // everything else SHA-512; other key types ignore them. The error is a message text.
    std::expected<AgentSignature, std::string> sign(ByteView data, std::uint32_t flags) const;

private:
    friend struct AgentIdentityBuilder;
    AgentIdentity() = default;

    Type type_ = Type::Rsa;
    std::string key_type_;
    Bytes public_blob_;
    // RSA: the mpint contents of e, n, d, iqmp, p and q. Ed25519: the 32-byte seed in d.
    // ECDSA: the curve's OpenSSL group name in curve_, the public point in n, the scalar in d.
    util::SecretString e_, n_, d_, iqmp_, p_, q_;
    std::string curve_;
};

using SharedIdentity = std::shared_ptr<const AgentIdentity>;

// Decodes key text: the OpenSSH private-key format, or PEM (PKCS#1, PKCS#8, SEC1, legacy PEM
// encryption) through OpenSSL. An encrypted key needs the passphrase; an unencrypted one ignores
// it. A passphrase that is present but empty counts as given.
std::expected<SharedIdentity, KeyLoadError> parse_agent_identity(std::string_view key_text,
                                                                 const std::optional<util::SecretString>& passphrase);

// Reads the key file (a leading "~" or "~/" stands for the home directory) and decodes it.
std::expected<SharedIdentity, KeyLoadError> load_agent_identity(std::string_view key_path,
                                                                const std::optional<util::SecretString>& passphrase);

}  // namespace installer_commons::installer::utils::ssh
