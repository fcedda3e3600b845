/*
 * Maps the settings section and its nested global values to structs and back. Reading is driven by
 * one static field table per record, with harbor, ssh and cluster settings left to their own
 * readers. Writing builds the mapping key by key in the same order as the table, so a new setting
 * needs a line in both.
 */
#include "config/settings.h"

namespace installer_commons::config {

// A missing hostname becomes the empty text, so later code cannot tell it from one given as empty.
util::Result<GlobalApplicationValues> read_global_application_values(const doc::Cursor& c) {
    static const std::vector<doc::Field<GlobalApplicationValues>> fields{
        doc::defaulted<GlobalApplicationValues, std::string>("hostname", &GlobalApplicationValues::hostname,
                                                             doc::read_string, [] { return std::string(); }),
    };
    return doc::read_record(c, "GlobalApplicationValues", fields);
}

doc::Value write_global_application_values(const GlobalApplicationValues& global) {
    auto v = doc::Value::mapping();
    v.set("hostname", doc::Value::string(global.hostname));
    return v;
}

// Only the name and environment label are required; the other fields are optional and stay unset
// rather than receive a default.
util::Result<Settings> read_settings(const doc::Cursor& c) {
    static const std::vector<doc::Field<Settings>> fields{
        doc::required<Settings, std::string>("name", &Settings::name, doc::read_string),
        doc::required<Settings, std::string>("env", &Settings::env, doc::read_string),
        doc::optional<Settings, doc::Value>("custom_values", &Settings::custom_values, doc::read_free_value),
        doc::optional<Settings, HarborConfig>("harbor", &Settings::harbor, read_harbor_config),
        doc::optional<Settings, SshConfig>("ssh", &Settings::ssh, read_ssh_config),
        doc::optional<Settings, KubernetesCluster>("kube_config", &Settings::kube_config, read_kubernetes_cluster),
        doc::optional<Settings, GlobalApplicationValues>("global", &Settings::global, read_global_application_values),
    };
    return doc::read_record(c, "Settings", fields);
}

util::Result<doc::Value> write_settings(const Settings& s) {
    auto v = doc::Value::mapping();
    v.set("name", doc::Value::string(s.name));
    v.set("env", doc::Value::string(s.env));
    // Copied as a whole document value, without a detour through JSON that would lose tags and
    // non-text keys.
    v.set("custom_values", s.custom_values ? *s.custom_values : doc::Value::null());
    v.set("harbor", s.harbor ? write_harbor_config(*s.harbor) : doc::Value::null());
    // QV_TRY leaves the function on failure, so the caller gets the error and never a half-filled
    // mapping.
    v.set("ssh", s.ssh ? QV_TRY(write_ssh_config(*s.ssh)) : doc::Value::null());
    v.set("kube_config", s.kube_config ? QV_TRY(write_kubernetes_cluster(*s.kube_config)) : doc::Value::null());
    v.set("global", s.global ? write_global_application_values(*s.global) : doc::Value::null());
    return v;
}

}  // namespace installer_commons::config
