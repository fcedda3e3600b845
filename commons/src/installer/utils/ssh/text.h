#pragma once
// Decoding of what remote machines send: bytes as UTF-8 text.
#include <string>
#include <string_view>

namespace installer_commons::installer::utils::ssh {

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace installer_commons::installer::utils::ssh
