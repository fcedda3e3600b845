#include "installer/utils/ssh/wire.h"

#include <utility>

namespace installer_commons::installer::utils::ssh {

std::optional<ByteView> WireReader::raw(std::size_t count) {
    if (failed_ || data_.size() - pos_ < count) {
        failed_ = true;
        return std::nullopt;
    }
    ByteView out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
}

std::optional<std::uint8_t> WireReader::u8() {
    auto b = raw(1);
    if (!b) return std::nullopt;
    return (*b)[0];
}

std::optional<std::uint32_t> WireReader::u32() {
    auto b = raw(4);
    if (!b) return std::nullopt;
    return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) |
           std::uint32_t{(*b)[3]};
}

std::optional<ByteView> WireReader::string() {
    auto length = u32();
    if (!length) return std::nullopt;
    return raw(*length);
}

std::optional<std::string_view> WireReader::text() {
    auto s = string();
    if (!s) return std::nullopt;
    return as_text(*s);
}

WireWriter& WireWriter::u8(std::uint8_t value) {
    out_.push_back(value);
    return *this;
}

WireWriter& WireWriter::u32(std::uint32_t value) {
    out_.push_back(static_cast<std::uint8_t>(value >> 24));
    out_.push_back(static_cast<std::uint8_t>(value >> 16));
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value));
    return *this;
}

WireWriter& WireWriter::raw(ByteView value) {
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

WireWriter& WireWriter::string(ByteView value) {
    u32(static_cast<std::uint32_t>(value.size()));
    return raw(value);
}

WireWriter& WireWriter::mpint_from_unsigned(ByteView magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    ByteView digits = magnitude.subspan(skip);
    bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
    u32(static_cast<std::uint32_t>(digits.size() + (pad ? 1 : 0)));
    if (pad) out_.push_back(0);
    return raw(digits);
}

}  // namespace installer_commons::installer::utils::ssh
