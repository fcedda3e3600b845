#pragma once
// Bytes as spaced lower-case hexadecimal ("72 6f ff"), for comparing encodings in tests.
#include <cstdint>
#include <string>
#include <vector>

namespace qv_test {

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

}  // namespace qv_test
