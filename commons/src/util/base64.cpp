/*
 * Converts between bytes and padded Base64 in the standard alphabet. Encoding takes three bytes at
 * a time into four characters. Decoding skips spaces, tabs and line breaks, answers nullopt for
 * other malformed input, and wipes its working copy of the text.
 */
#include "util/base64.h"

#include <cstdint>

#include "util/secret.h"

namespace installer_commons::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. The padding sign also gives -1, so it is refused wherever a digit is due.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
    // neighbours' bits.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The single byte 0x4D becomes 0x4D0000, whose top sextets 19 and 16 give "TQ==".
        const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view encoded) {
    // The characters without white space; sized once, so no copy is left in freed memory.
    std::string text;
    text.reserve(encoded.size());
    for (char c : encoded)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text += c;
    // Declared after the text it refers to, so it wipes it on every return, failures included,
    // before the string is freed.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipe_text{text};
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding shortens only the last group. "TQ==" has two digits and yields one byte; "A==="
        // also counts two, and its second one fails as a digit.
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < digits) {
                v = sextet(text[i + k]);
                if (v < 0) return std::nullopt;
            }
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>(n >> 16 & 0xFF);
        if (digits > 2) out += static_cast<char>(n >> 8 & 0xFF);
        if (digits > 3) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace installer_commons::util
