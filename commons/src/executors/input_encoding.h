#pragma once
// The canonical encoding of the configuration values that steps fingerprint: the
// infrastructure section, the SSH settings and the registry credentials, appended to a
// FingerprintEncoder, and the fingerprints composed from them. Secrets (the cloud password,
// the registry password) never enter an encoding; the key passphrase does, as a change to it
// must make the steps that log in run again.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/infrastructure.h"
#include "config/registry_credentials.h"
#include "config/ssh_config.h"
#include "executors/fingerprint.h"

namespace installer_commons::executors {

// The section's kind (8 bytes: 0 full_install, 1 k8s_installation), then its fields: the VM
// settings and the OpenStack settings without the password, or the two node lists.
void encode_infrastructure(const config::Infrastructure& infrastructure, FingerprintEncoder& buffer);
// The entries of a node list, without its count: hostname, then the optional port, user and
// authentication text.
void encode_node_list(const std::vector<config::KubernetesProvisioningNodeConfig>& nodes, FingerprintEncoder& buffer);
// The path's components without separators or "." components, then the length counter.
void encode_path(const std::filesystem::path& path, FingerprintEncoder& buffer);
// user, public key path, private key path, optional passphrase.
void encode_ssh_config(const config::SshConfig& ssh, FingerprintEncoder& buffer);
// The registry host and user name; the password is not part of it. Callers put the pair
// behind a presence tag of their own.
void encode_credential_pair(const config::HarborCredentials& credentials, FingerprintEncoder& buffer);

// Digest of the optional infrastructure section.
std::string fingerprint_infrastructure(const std::optional<config::Infrastructure>& infrastructure);
// Digest of the optional infrastructure section followed by the optional SSH settings.
std::string fingerprint_infrastructure_and_ssh(const std::optional<config::Infrastructure>& infrastructure,
                                               const std::optional<config::SshConfig>& ssh);

}  // namespace installer_commons::executors
