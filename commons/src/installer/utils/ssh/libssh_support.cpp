#include "installer/utils/ssh/libssh_support.h"

#include <libssh/callbacks.h>

namespace installer_commons::installer::utils::ssh {

std::string sha256_fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t hash_len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != SSH_OK) return {};
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) return {};
    std::string out = text;
    ssh_string_free_char(text);
    return out;
}

std::string key_type_name(ssh_key key) {
    const char* name = ssh_key_type_to_char(ssh_key_type(key));
    return name != nullptr ? name : "unknown";
}

LibsshLogCapture::LibsshLogCapture()
    : previous_callback_(ssh_get_log_callback()),
      previous_userdata_(ssh_get_log_userdata()),
      previous_level_(ssh_get_log_level()) {
    ssh_set_log_callback(&LibsshLogCapture::callback);
    ssh_set_log_userdata(this);
    // The signature-algorithm extension is reported at the packet level.
    ssh_set_log_level(SSH_LOG_PACKET);
}

LibsshLogCapture::~LibsshLogCapture() {
    ssh_set_log_level(previous_level_);
    ssh_set_log_userdata(previous_userdata_);
    ssh_set_log_callback(previous_callback_);
}

void LibsshLogCapture::callback(int priority, const char* /*function*/, const char* buffer, void* userdata) {
    auto* self = static_cast<LibsshLogCapture*>(userdata);
    if (self == nullptr || buffer == nullptr) return;
    self->messages_.emplace_back(priority, buffer);
}

}  // namespace installer_commons::installer::utils::ssh
