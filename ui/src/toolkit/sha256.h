#pragma once
// SHA-256 through GLib, which the window has loaded already (OpenSSL is loaded only when the
// network or the machines are first used).
#include <array>
#include <string_view>

namespace installer_ui::toolkit {

std::array<unsigned char, 32> sha256(std::string_view data);

}  // namespace installer_ui::toolkit
