#pragma once
// The `infrastructure` section: where the cluster runs. Either the installer provisions
// virtual machines on a cloud first (`full_install`), or it installs onto machines that exist
// (`k8s_installation`). The variant is named by the key `type` inside the section's own
// mapping; the whole section is read under the collected rules (doc/collected.h).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/vm_config.h"
#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

// One machine of the cluster. Absent values are taken from the document's SSH settings when
// the cluster credentials are gathered (port 22, the SSH user, the private key's path).
struct KubernetesProvisioningNodeConfig {
    std::string hostname;
    std::optional<std::uint16_t> ssh_port;
    std::optional<std::string> ssh_user;
    std::optional<std::string> authentication;

    bool operator==(const KubernetesProvisioningNodeConfig&) const = default;
};

struct KubernetesClusterConfig {
    std::vector<KubernetesProvisioningNodeConfig> control_plane_nodes;
    std::vector<KubernetesProvisioningNodeConfig> worker_nodes;

    bool operator==(const KubernetesClusterConfig&) const = default;
};

struct Infrastructure {
    struct FullInstall {
        VMConfig vm_config;
        Provider provider_credentials;
        bool operator==(const FullInstall&) const = default;
    };
    struct K8sInstallation {
        // The key is spelled `kuberenetes_cluster` in every stored file and in the front end.
        KubernetesClusterConfig kuberenetes_cluster;
        bool operator==(const K8sInstallation&) const = default;
    };

    std::variant<FullInstall, K8sInstallation> variant;

    bool operator==(const Infrastructure&) const = default;
};

// The tag values, in declaration order: "full_install", "k8s_installation".
const std::vector<std::string_view>& infrastructure_type_names();

util::Result<Infrastructure> read_infrastructure(const doc::Cursor& c);
doc::Value write_infrastructure(const Infrastructure& infrastructure);

}  // namespace installer_commons::config
