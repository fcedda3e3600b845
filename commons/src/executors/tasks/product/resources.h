#pragma once
// What a module needs of the cluster: three Kubernetes resource quantities, held as the text
// the catalogue gives (a number is held as its decimal text), checked against the quantity
// notation when read.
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

// Checks a quantity text: an optional sign, digits with an optional decimal point, then an
// optional suffix (Ki Mi Gi Ti Pi Ei, n u m k M G T P E, or e/E and a signed exponent).
// Fails with "quantity parsing failed" or "decimal parsing failed".
util::Status check_quantity(std::string_view text);

// One quantity of a Resources record; `key` (cpu, memory, storage) is named in the messages.
util::Result<std::string> read_quantity_field(const doc::Cursor& c, std::string_view key);
// A Resources record: cpu, memory and storage, all three required.
util::Result<Resources> read_resources(const doc::Cursor& c);

}  // namespace installer_commons::executors::tasks::product
