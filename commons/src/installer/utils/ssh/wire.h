#pragma once
// The SSH wire encoding (RFC 4251, section 5): big-endian integers, length-prefixed strings and
// multiple-precision integers, as used by key blobs, key files and the agent protocol.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace installer_commons::installer::utils::ssh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads fields one after the other; every read answers nothing once the data runs short, and the
// reader then stays failed.
class WireReader {
public:
    explicit WireReader(ByteView data) : data_(data) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    // A uint32 length followed by that many bytes; the view points into the reader's data.
    std::optional<ByteView> string();
    std::optional<std::string_view> text();
    // Raw bytes without a length prefix.
    std::optional<ByteView> raw(std::size_t count);

    std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
    ByteView rest() const { return failed_ ? ByteView{} : data_.subspan(pos_); }
    bool failed() const { return failed_; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

class WireWriter {
public:
    WireWriter& u8(std::uint8_t value);
    WireWriter& u32(std::uint32_t value);
    WireWriter& string(ByteView value);
    WireWriter& string(std::string_view value) { return string(as_bytes(value)); }
    // An unsigned big-endian magnitude written as an mpint: leading zeros dropped, one zero byte
    // put in front when the top bit of the first byte is set.
    WireWriter& mpint_from_unsigned(ByteView magnitude);
    WireWriter& raw(ByteView value);

    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

}  // namespace installer_commons::installer::utils::ssh
