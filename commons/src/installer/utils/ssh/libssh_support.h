#pragma once
// Small helpers around libssh shared by the client and the server-key policy.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <string>
#include <utility>
#include <vector>

namespace installer_commons::installer::utils::ssh {

// Owns an ssh_key.
struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of the public key blob; empty when
// the key cannot be exported.
std::string sha256_fingerprint(ssh_key key);

// The key type as it appears in key files and known_hosts ("ssh-ed25519", "ssh-rsa", ...).
std::string key_type_name(ssh_key key);

// libssh reports key-import failures and protocol details (the server's signature algorithms)
// only through its log callback, which is per thread. While a capture is alive on a thread,
// libssh's messages on that thread are collected here; the previous callback and level are
// restored when it ends.
class LibsshLogCapture {
public:
    LibsshLogCapture();
    ~LibsshLogCapture();
    LibsshLogCapture(const LibsshLogCapture&) = delete;
    LibsshLogCapture& operator=(const LibsshLogCapture&) = delete;

    // (priority, message) in arrival order.
    const std::vector<std::pair<int, std::string>>& messages() const { return messages_; }
    void clear() { messages_.clear(); }

private:
    static void callback(int priority, const char* function, const char* buffer, void* userdata);
    std::vector<std::pair<int, std::string>> messages_;
    ssh_logging_callback previous_callback_;
    void* previous_userdata_;
    int previous_level_;
};

}  // namespace installer_commons::installer::utils::ssh
