#pragma once
// UUIDs: read from the hyphenated, 32-digit, braced and urn:uuid: forms (digits in either
// case), written as 36-character lower-case hyphenated text.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace installer_commons::util {

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    static Result<Uuid> parse(std::string_view text);
    static Uuid new_v4();

    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace installer_commons::util

template <>
struct std::hash<installer_commons::util::Uuid> {
    std::size_t operator()(const installer_commons::util::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
