#pragma once
// The SSH client's failures and the result of one remote command.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace installer_commons::installer::utils::ssh {

enum class SshErrorKind {
    Connect,
    Timeout,
    HostKeyRejected,
    AuthFailed,
    KeyDecrypt,
    KeyFormat,
    KeyNotFound,
    Channel,
    Remote,
    Agent,
};

class SshError {
public:
    static SshError connect(std::string text) { return SshError(SshErrorKind::Connect, std::move(text)); }
    static SshError timeout(std::chrono::milliseconds after);
    static SshError host_key_rejected(std::string label) { return SshError(SshErrorKind::HostKeyRejected, std::move(label)); }
    static SshError auth_failed(std::string label) { return SshError(SshErrorKind::AuthFailed, std::move(label)); }
    static SshError key_decrypt(std::string text) { return SshError(SshErrorKind::KeyDecrypt, std::move(text)); }
    static SshError key_format(std::string text) { return SshError(SshErrorKind::KeyFormat, std::move(text)); }
    static SshError key_not_found(std::string path) { return SshError(SshErrorKind::KeyNotFound, std::move(path)); }
    static SshError channel(std::string text) { return SshError(SshErrorKind::Channel, std::move(text)); }
    static SshError remote(std::optional<std::uint32_t> code, std::string stderr_text);
    static SshError agent(std::string text) { return SshError(SshErrorKind::Agent, std::move(text)); }

    SshErrorKind kind() const { return kind_; }
    // The payload text (label, path, library text ...); empty for Timeout.
    const std::string& text() const { return text_; }
    std::chrono::milliseconds duration() const { return duration_; }
    std::optional<std::uint32_t> code() const { return code_; }

    // The display text, e.g. "SSH authentication failed for root@10.0.0.5:22".
    std::string display() const;
    // The form for logs: the kind name with its payload, e.g. AuthFailed("root@10.0.0.5:22").
    std::string debug() const;

    bool operator==(const SshError&) const = default;

private:
    SshError(SshErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    SshErrorKind kind_;
    std::string text_;
    std::chrono::milliseconds duration_{0};
    std::optional<std::uint32_t> code_;
};

const char* kind_name(SshErrorKind kind);

// "10s", "250ms", "1.5s".
std::string short_duration(std::chrono::milliseconds duration);

// "Some(1)" or "None".
std::string debug_exit_code(std::optional<std::uint32_t> code);

// The result of one command: what it printed and how it ended.
struct CommandOutput {
    std::string stdout_bytes;                  // data messages, in arrival order
    std::string stderr_bytes;                  // extended data of type 1, in arrival order
    std::optional<std::uint32_t> exit_status;  // absent when the command ended by a signal
};

}  // namespace installer_commons::installer::utils::ssh

template <>
struct fmt::formatter<installer_commons::installer::utils::ssh::SshError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const installer_commons::installer::utils::ssh::SshError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.display(), ctx);
    }
};
