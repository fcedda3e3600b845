/*
 * Reads and writes the registry section as url and username only, with the password joined in from
 * the environment after each successful read.
 */
#include "config/harbor_config.h"

#include "config/env_defaults.h"

namespace installer_commons::config {

util::Result<HarborConfig> read_harbor_config(const doc::Cursor& c) {
    // A `password` key is unknown here and skipped like any other.
    static const std::vector<doc::Field<HarborConfig>> fields{
        doc::required<HarborConfig, std::string>("url", &HarborConfig::url, doc::read_string),
        doc::required<HarborConfig, std::string>("username", &HarborConfig::username, doc::read_string),
    };
    HarborConfig harbor = QV_TRY(doc::read_record(c, "HarborConfig", fields));
    // Set only after both required keys were read, so a failed read returns before the environment
    // is looked at.
    harbor.password = harbor_password_from_env();
    return harbor;
}

doc::Value write_harbor_config(const HarborConfig& harbor) {
    auto v = doc::Value::mapping();
    v.set("url", doc::Value::string(harbor.url));
    v.set("username", doc::Value::string(harbor.username));
    return v;
}

}  // namespace installer_commons::config
