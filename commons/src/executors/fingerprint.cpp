/*
 * Builds a byte sequence from typed values and turns it into digest text. The calls append to one
 * private buffer and return the encoder, so the order of a chain is part of the result. Growth and
 * destruction wipe the bytes they leave behind; `take` moves the buffer out, and the hash function
 * then wipes what it was handed.
 */
#include "executors/fingerprint.h"

#include <algorithm>

#include <string.h>

#include <openssl/sha.h>

namespace installer_commons::executors {

FingerprintEncoder::~FingerprintEncoder() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

void FingerprintEncoder::reserve_more(std::size_t more) {
    if (bytes_.capacity() - bytes_.size() >= more) return;
    std::vector<std::uint8_t> grown;
    // Doubling keeps many small appends cheap, and a large request still fits: capacity 16, size
    // 10 and 30 more bytes give max(32, 40) = 40.
    grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + more));
    grown.assign(bytes_.begin(), bytes_.end());
    // Must come before the swap: afterwards `grown` owns the old block and frees it on return.
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.swap(grown);
}

void FingerprintEncoder::append(const std::uint8_t* data, std::size_t size) {
    reserve_more(size);
    bytes_.insert(bytes_.end(), data, data + size);
}

FingerprintEncoder& FingerprintEncoder::u64(std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    append(le, sizeof le);
    return *this;
}

FingerprintEncoder& FingerprintEncoder::u16(std::uint16_t v) {
    const std::uint8_t le[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    append(le, sizeof le);
    return *this;
}

FingerprintEncoder& FingerprintEncoder::text(std::string_view s) {
    reserve_more(s.size() + 1);
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    // 0xFF never occurs in valid UTF-8, so the texts "ab", "c" cannot encode like "a", "bc".
    const std::uint8_t end = 0xff;
    append(&end, 1);
    return *this;
}

FingerprintEncoder& FingerprintEncoder::uuid(const util::Uuid& u) {
    append(u.bytes().data(), u.bytes().size());
    return *this;
}

FingerprintEncoder& FingerprintEncoder::optional_text(const std::optional<std::string>& s) {
    tag(s.has_value());
    if (s) text(*s);
    return *this;
}

FingerprintEncoder& FingerprintEncoder::optional_u16(const std::optional<std::uint16_t>& v) {
    tag(v.has_value());
    if (v) u16(*v);
    return *this;
}

FingerprintEncoder& FingerprintEncoder::path(std::string_view p) {
    std::uint64_t counter = 0;
    auto component = [&](std::string_view c) {
        if (c.empty()) return;
        append(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
        std::uint64_t sum = counter + c.size();
        // The rotation makes the position of the splits count: "ab/c" and "a/bc" both append
        // "abc", but their counters end at 0x6000000000000000 and 0x9000000000000000.
        counter = (sum >> 2) | (sum << 62);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        if (i >= start) component(p.substr(start, i - start));
        start = i + 1;
        std::string_view rest = p.substr(start);
        // Steps over a "." that follows a separator; the empty component this leaves is dropped
        // above.
        if (rest == "." || rest.starts_with("./")) ++start;
    }
    if (start < p.size()) component(p.substr(start));
    return u64(counter);
}

std::string input_fingerprint(std::vector<std::uint8_t> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

}  // namespace installer_commons::executors
