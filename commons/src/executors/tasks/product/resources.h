#pragma once
// What a module needs of the cluster: three Kubernetes resource quantities, held as the text
// the catalogue gives (a number is held as its decimal text), checked against the quantity
// notation when read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "doc/reader.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product {

struct Resources {
    std::string cpu;
    std::string memory;
    std::string storage;
    bool operator==(const Resources&) const = default;
};

// A quantity taken apart: its value is (-1 if negative) × digits × 10^exp10 × 2^exp2.
struct Quantity {
    bool negative = false;
    std::string digits;                 // integer and fraction part together, without leading zeros; empty for zero
    std::int64_t exp10 = 0;             // the suffix's or exponent's power of ten, the fraction digits counted in
    unsigned exp2 = 0;                  // Ki .. Ei
    bool below_unit = false;            // n, u, m
    std::size_t fraction_digits = 0;    // how many of `digits` are after the point
};

// Reads a quantity text: an optional sign, digits with an optional decimal point, then an
// optional suffix (Ki Mi Gi Ti Pi Ei, n u m k M G T P E, or e/E and a signed exponent; an
// exponent past 2^40 counts as 2^40). Fails with "quantity parsing failed".
util::Result<Quantity> parse_quantity(std::string_view text);

// parse_quantity, and an integer part within the quantity arithmetic's range. Fails with
// "quantity parsing failed" or "decimal parsing failed".
util::Status check_quantity(std::string_view text);

// One quantity of a Resources record; `key` (cpu, memory, storage) is named in the messages.
util::Result<std::string> read_quantity_field(const doc::Cursor& c, std::string_view key);
// A Resources record: cpu, memory and storage, all three required.
util::Result<Resources> read_resources(const doc::Cursor& c);

}  // namespace installer_commons::executors::tasks::product
