#pragma once
// A holder for a credential: its bytes are overwritten with zeros when released or replaced,
// and it prints as "[REDACTED]" wherever a diagnostic text is made of it.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace installer_commons::util {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    // The secret itself, for the one place that must send it.
    std::string_view expose() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    void clear();

    bool operator==(const SecretString& other) const { return expose() == other.expose(); }

    static constexpr std::string_view redacted = "[REDACTED]";

private:
    void assign(std::string_view text);
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

inline std::ostream& operator<<(std::ostream& out, const SecretString&) { return out << SecretString::redacted; }

// Overwrites the bytes of a std::string (for temporary copies of a secret) and empties it.
void wipe(std::string& text);

}  // namespace installer_commons::util

template <>
struct fmt::formatter<installer_commons::util::SecretString> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const installer_commons::util::SecretString&, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(installer_commons::util::SecretString::redacted, ctx);
    }
};
