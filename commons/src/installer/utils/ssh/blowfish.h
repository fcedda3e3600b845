#pragma once
// Blowfish with the "expensive key schedule" of bcrypt, the cipher under bcrypt_pbkdf. Only the
// block encryption is provided: the key-derivation function never decrypts.
#include <array>
#include <cstdint>
#include <span>

namespace installer_commons::installer::utils::ssh {

class Blowfish {
public:
    // The initial state: P-array and S-boxes from the digits of pi.
    Blowfish();
    ~Blowfish();
    Blowfish(const Blowfish&) = delete;
    Blowfish& operator=(const Blowfish&) = delete;

    // The classic key schedule (an initial state followed by this gives standard Blowfish).
    void expand0(std::span<const std::uint8_t> key);
    // The salted key schedule of eksblowfish.
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
    // Encrypts one 64-bit block given as its two 32-bit halves.
    void encrypt(std::uint32_t& left, std::uint32_t& right) const;

private:
    std::array<std::uint32_t, 18> p_;
    std::array<std::array<std::uint32_t, 256>, 4> s_;
};

// Reads four bytes of `data` as a big-endian word, cycling through it; `position` moves on.
std::uint32_t blowfish_stream_to_word(std::span<const std::uint8_t> data, std::size_t& position);

}  // namespace installer_commons::installer::utils::ssh
