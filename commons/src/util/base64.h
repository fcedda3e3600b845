#pragma once
// Base64 (RFC 4648, standard alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::util {

std::string base64_encode(std::string_view bytes);
// The decoded bytes; none for text that is not base64 (line breaks and blanks are skipped).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace installer_commons::util
