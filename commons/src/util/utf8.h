#pragma once
#include <string_view>

namespace installer_commons::util {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace installer_commons::util
