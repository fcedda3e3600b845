#pragma once
// Byte-text helpers for what remote machines and key files send us.
#include <string>
#include <string_view>

namespace installer_commons::installer::utils::ssh {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_utf8_lossy(std::string_view bytes);
// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace installer_commons::installer::utils::ssh
