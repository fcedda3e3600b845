#pragma once
// The `settings` section of the configuration document.
#include <string>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

struct Settings {
    std::string name;
    std::string env;

    bool operator==(const Settings&) const = default;
};

util::Result<Settings> read_settings(const doc::Cursor& c);
doc::Value write_settings(const Settings& settings);

}  // namespace installer_commons::config
