#include "config/settings.h"

namespace installer_commons::config {

util::Result<Settings> read_settings(const doc::Cursor& c) {
    static const std::vector<doc::Field<Settings>> fields{
        doc::required<Settings, std::string>("name", &Settings::name, doc::read_string),
        doc::required<Settings, std::string>("env", &Settings::env, doc::read_string),
    };
    return doc::read_record(c, "Settings", fields);
}

doc::Value write_settings(const Settings& s) {
    auto v = doc::Value::mapping();
    v.set("name", doc::Value::string(s.name));
    v.set("env", doc::Value::string(s.env));
    return v;
}

}  // namespace installer_commons::config
