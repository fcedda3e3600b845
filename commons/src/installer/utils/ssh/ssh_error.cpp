#include "installer/utils/ssh/ssh_error.h"

#include "util/unicode.h"

namespace installer_commons::installer::utils::ssh {

SshError SshError::timeout(std::chrono::milliseconds after) {
    SshError e(SshErrorKind::Timeout, "");
    e.duration_ = after;
    return e;
}

SshError SshError::remote(std::optional<std::uint32_t> code, std::string stderr_text) {
    SshError e(SshErrorKind::Remote, std::move(stderr_text));
    e.code_ = code;
    return e;
}

const char* kind_name(SshErrorKind kind) {
    switch (kind) {
        case SshErrorKind::Connect: return "Connect";
        case SshErrorKind::Timeout: return "Timeout";
        case SshErrorKind::HostKeyRejected: return "HostKeyRejected";
        case SshErrorKind::AuthFailed: return "AuthFailed";
        case SshErrorKind::KeyDecrypt: return "KeyDecrypt";
        case SshErrorKind::KeyFormat: return "KeyFormat";
        case SshErrorKind::KeyNotFound: return "KeyNotFound";
        case SshErrorKind::Channel: return "Channel";
        case SshErrorKind::Remote: return "Remote";
        case SshErrorKind::Agent: return "Agent";
    }
    return "Unknown";
}

std::string short_duration(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string debug_exit_code(std::optional<std::uint32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string SshError::display() const {
    switch (kind_) {
        case SshErrorKind::Connect: return "failed to connect: " + text_;
        case SshErrorKind::Timeout: return "SSH operation timed out after " + short_duration(duration_);
        case SshErrorKind::HostKeyRejected: return "host key rejected for " + text_;
        case SshErrorKind::AuthFailed: return "SSH authentication failed for " + text_;
        case SshErrorKind::KeyDecrypt: return "could not decrypt private key (wrong passphrase?): " + text_;
        case SshErrorKind::KeyFormat: return "invalid private key format: " + text_;
        case SshErrorKind::KeyNotFound: return "private key not found: " + text_;
        case SshErrorKind::Channel: return "SSH channel error: " + text_;
        case SshErrorKind::Remote: return "remote command failed (exit " + debug_exit_code(code_) + "): " + text_;
        case SshErrorKind::Agent: return "ssh-agent error: " + text_;
    }
    return text_;
}

std::string SshError::debug() const {
    switch (kind_) {
        case SshErrorKind::Timeout: return "Timeout(" + short_duration(duration_) + ")";
        case SshErrorKind::Remote:
            return "Remote { code: " + debug_exit_code(code_) + ", stderr: " + util::debug_quoted(text_) + " }";
        default: return std::string(kind_name(kind_)) + "(" + util::debug_quoted(text_) + ")";
    }
}

}  // namespace installer_commons::installer::utils::ssh
