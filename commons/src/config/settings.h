#pragma once
// The `settings` section of the configuration document: the installation's name and
// environment label, free custom values, the access settings for the registry, the machines
// and an existing cluster, and the platform-wide values.
#include <optional>
#include <string>

#include "config/harbor_config.h"
#include "config/kubernetes_cluster.h"
#include "config/ssh_config.h"
#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

struct GlobalApplicationValues {
    // The platform's deployment domain (`values.global.hostname` in the catalogue's templates).
    std::string hostname;

    bool operator==(const GlobalApplicationValues&) const = default;
};

struct Settings {
    std::string name;
    std::string env;
    // Held and written back unchanged: kinds, tags, mapping order and non-text keys.
    std::optional<doc::Value> custom_values;
    std::optional<HarborConfig> harbor;
    std::optional<SshConfig> ssh;
    std::optional<KubernetesCluster> kube_config;
    std::optional<GlobalApplicationValues> global;

    bool operator==(const Settings&) const = default;
};

util::Result<GlobalApplicationValues> read_global_application_values(const doc::Cursor& c);
doc::Value write_global_application_values(const GlobalApplicationValues& global);

util::Result<Settings> read_settings(const doc::Cursor& c);
// All seven keys, an absent optional value as null. Fails only on a path that is not valid
// UTF-8 ("path contains invalid UTF-8 characters").
util::Result<doc::Value> write_settings(const Settings& settings);

}  // namespace installer_commons::config
