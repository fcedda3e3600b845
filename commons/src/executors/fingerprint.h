#pragma once
// The canonical byte encoding of an executor's inputs and its SHA-256 text. Completed steps
// are stored with this text and compared with a fresh one on the next run, so the encoding
// must stay byte for byte the same from one build to the next.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/uuid.h"

namespace installer_commons::executors {

class FingerprintEncoder {
public:
    // Counts and choice indexes: 8 bytes little-endian.
    FingerprintEncoder& u64(std::uint64_t v);
    // One byte (small kind numbers written as a single byte).
    FingerprintEncoder& u8(std::uint8_t v) {
        append(&v, 1);
        return *this;
    }
    // Ports: 2 bytes little-endian.
    FingerprintEncoder& u16(std::uint16_t v);
    // Texts: the UTF-8 bytes and one 0xFF byte.
    FingerprintEncoder& text(std::string_view s);
    // The 16 bytes of a UUID.
    FingerprintEncoder& uuid(const util::Uuid& u);
    // A presence tag: 0 for absent, 1 for present (the value follows when present).
    FingerprintEncoder& tag(bool present) { return u64(present ? 1 : 0); }
    FingerprintEncoder& optional_text(const std::optional<std::string>& s);
    FingerprintEncoder& optional_u16(const std::optional<std::uint16_t>& v);
    // A file-system path: its non-empty components (separators and "." components leave no
    // bytes), then a counter mixing the component lengths.
    FingerprintEncoder& path(std::string_view p);

    FingerprintEncoder() = default;
    FingerprintEncoder(const FingerprintEncoder&) = delete;
    FingerprintEncoder& operator=(const FingerprintEncoder&) = delete;
    // The buffer can hold a key passphrase: what is left in it is wiped.
    ~FingerprintEncoder();

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }

private:
    // Makes room for `more` bytes. A growing buffer moves to a new block itself and wipes the
    // old one, so that no copy of a passphrase is left behind in freed memory.
    void reserve_more(std::size_t more);
    void append(const std::uint8_t* data, std::size_t size);

    std::vector<std::uint8_t> bytes_;
};

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string input_fingerprint(std::vector<std::uint8_t> bytes);

}  // namespace installer_commons::executors
