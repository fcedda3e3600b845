#include "installer/utils/ssh/private_key.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/utils/ssh/libssh_support.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/text.h"
#include "util/unicode.h"

namespace installer_commons::installer::utils::ssh {
namespace {

// Key import failures are told apart by their text: anything about the cipher, the
// passphrase or the integrity check is a decryption failure, the rest a format failure.
SshError classify_key_failure(const std::string& text) {
    const std::string l = util::ascii_lower(text);
    for (const char* word : {"crypto", "passphrase", "decrypt", "encrypt", "mac"}) {
        if (l.find(word) != std::string::npos) return SshError::key_decrypt(text);
    }
    return SshError::key_format(text);
}

// Whether a key text is stored encrypted: the OpenSSH format with a cipher other than "none",
// PEM with legacy encryption, or encrypted PKCS#8.
bool key_text_is_encrypted(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    auto b = text.find(begin);
    if (b == std::string_view::npos) return false;
    auto e = text.find(end, b);
    if (e == std::string_view::npos) return false;
    std::string body;
    for (char c : text.substr(b + begin.size(), e - b - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    // Enough of the blob for the magic and the cipher name.
    body = body.substr(0, std::min<std::size_t>(body.size(), 64) / 4 * 4);
    const auto decoded = util::base64_decode(body);
    if (!decoded) return false;
    const std::string& blob = *decoded;
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (blob.size() < magic.size() + 4 || std::string_view(blob).substr(0, magic.size()) != magic) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + magic.size();
    std::uint32_t len = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    if (magic.size() + 4 + len > blob.size()) return true;  // a long cipher name: not "none"
    return std::string_view(blob).substr(magic.size() + 4, len) != "none";
}

struct PassphrasePrompt {
    bool asked = false;
};

// libssh (and OpenSSL through it) asks here for the passphrase of an encrypted key when none
// was given; answering "no" keeps it from ever prompting on a terminal.
int refuse_prompt(const char* /*prompt*/, char* buf, size_t len, int /*echo*/, int /*verify*/, void* userdata) {
    if (buf != nullptr && len > 0) buf[0] = '\0';
    if (auto* p = static_cast<PassphrasePrompt*>(userdata)) p->asked = true;
    return -1;
}

std::expected<PrivateKeyPtr, SshError> decode_key(const util::SecretString& text,
                                                  const std::optional<util::SecretString>& passphrase) {
    // libssh wants NUL-terminated texts; both copies are wiped when they go.
    util::SecretString key_text(text.expose());
    std::string key_copy(key_text.expose());
    std::string pass_copy = passphrase ? std::string(passphrase->expose()) : std::string();
    PassphrasePrompt prompt;
    ssh_key key = nullptr;
    int rc;
    std::vector<std::pair<int, std::string>> messages;
    {
        LibsshLogCapture capture;
        rc = ssh_pki_import_privkey_base64(key_copy.c_str(), passphrase ? pass_copy.c_str() : nullptr,
                                           &refuse_prompt, &prompt, &key);
        messages = capture.messages();
    }
    util::wipe(key_copy);
    util::wipe(pass_copy);
    if (rc == SSH_OK && key != nullptr) {
        if (!ssh_key_is_private(key)) {
            ssh_key_free(key);
            return std::unexpected(SshError::key_format("the file holds no private key"));
        }
        return std::make_shared<const PrivateKey>(key);
    }
    if (key != nullptr) ssh_key_free(key);
    if (prompt.asked) return std::unexpected(SshError::key_decrypt("encrypted key requires a passphrase"));
    // The library's own account of the failure: its warnings, most telling last.
    std::string reason;
    for (const auto& [priority, message] : messages) {
        if (priority <= SSH_LOG_WARN) reason = message;
    }
    // libssh's texts do not always say that decryption failed (a wrong passphrase for the
    // OpenSSH format reads "unpack error"), so an encrypted key that did not decode is a
    // decryption failure whatever the text.
    if (key_text_is_encrypted(text.expose())) {
        return std::unexpected(SshError::key_decrypt(reason.empty() ? "decryption failed" : reason));
    }
    if (reason.empty()) reason = "the key could not be decoded";
    return std::unexpected(classify_key_failure(reason));
}

}  // namespace

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

bool PrivateKey::is_rsa() const { return type() == SSH_KEYTYPE_RSA || type() == SSH_KEYTYPE_RSA1; }

std::string PrivateKey::algorithm_name() const {
    switch (type()) {
        case SSH_KEYTYPE_RSA:
        case SSH_KEYTYPE_RSA1: return "Rsa";
        case SSH_KEYTYPE_ED25519: return "Ed25519";
        case SSH_KEYTYPE_ECDSA_P256: return "EcdsaNistP256";
        case SSH_KEYTYPE_ECDSA_P384: return "EcdsaNistP384";
        case SSH_KEYTYPE_ECDSA_P521: return "EcdsaNistP521";
        case SSH_KEYTYPE_DSS: return "Dsa";
        default: return key_type_name(key_);
    }
}

std::string PrivateKey::fingerprint() const { return sha256_fingerprint(key_); }

std::expected<PrivateKeyPtr, SshError> load_private_key(const PrivateKeySource& source,
                                                         const std::optional<util::SecretString>& passphrase) {
    if (const auto* inline_key = std::get_if<InlineKey>(&source)) return decode_key(inline_key->text, passphrase);
    const std::string path = expand_tilde(util::to_utf8_lossy(std::get<KeyPath>(source).path));
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::unexpected(SshError::key_not_found(path));
    auto read = util::read_whole_file(path, util::Contents::secret);
    if (!read) return std::unexpected(classify_key_failure(read.error().text()));
    std::string raw = std::move(*read);
    if (!util::is_valid_utf8(raw)) {
        util::wipe(raw);
        return std::unexpected(classify_key_failure("the key file is not valid UTF-8 text"));
    }
    util::SecretString text(raw);
    util::wipe(raw);
    return decode_key(text, passphrase);
}

}  // namespace installer_commons::installer::utils::ssh
