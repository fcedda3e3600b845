#pragma once
// Random bytes from the kernel (getrandom), for names and identifiers.
#include <span>

namespace installer_commons::util {

// Fills `out` from the kernel's random source, waiting for it to be seeded; false when the
// kernel cannot give any.
[[nodiscard]] bool fill_random(std::span<unsigned char> out);

}  // namespace installer_commons::util
