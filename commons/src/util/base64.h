#pragma once
// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), padded with "=".
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::util {

// The padded encoding of the bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of a padded encoding, or none when the text holds a character outside the
// alphabet, its length is not a multiple of four, or "=" stands anywhere but in the last two
// places. Line breaks, tabs and blanks are skipped (armoured and wrapped texts). Bits left
// over in the last character are ignored. The caller owns the result; for key material, wipe
// it when done.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace installer_commons::util
