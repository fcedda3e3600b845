#pragma once
// `settings.harbor`: the container registry of the platform's charts and images.
#include <string>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::config {

struct HarborConfig {
    std::string url;
    std::string username;
    // Never a key of the document: both readers fill it from INSTALLER_HARBOR_PASSWORD, and
    // the writers leave it out.
    util::SecretString password;

    bool operator==(const HarborConfig&) const = default;
};

util::Result<HarborConfig> read_harbor_config(const doc::Cursor& c);
doc::Value write_harbor_config(const HarborConfig& harbor);

}  // namespace installer_commons::config
