#pragma once
// Code-point tables generated from the Unicode database (see unicode_tables.cpp).
#include <cstddef>
#include <cstdint>

namespace installer_commons::util::detail {

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Sorted, disjoint.
extern const CodeRange debug_escaped_ranges[];
extern const std::size_t debug_escaped_range_count;

}  // namespace installer_commons::util::detail
