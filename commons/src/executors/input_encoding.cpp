/*
 * Writes configuration sections as bytes in a fixed field order and hashes them into step
 * fingerprints. Each fingerprint function starts a fresh encoder, lets the section encoders append
 * to it and moves the bytes into the hash. Reordering, adding or dropping a field here changes the
 * digests, so results stored earlier no longer match.
 */
#include "executors/input_encoding.h"

#include <variant>

namespace installer_commons::executors {

void encode_node_list(const std::vector<config::KubernetesProvisioningNodeConfig>& nodes, FingerprintEncoder& buffer) {
    // List order counts: the same nodes in another order give another digest.
    for (const auto& node : nodes) {
        buffer.text(node.hostname);
        buffer.optional_u16(node.ssh_port);
        buffer.optional_text(node.ssh_user);
        buffer.optional_text(node.authentication);
    }
}

void encode_infrastructure(const config::Infrastructure& infrastructure, FingerprintEncoder& buffer) {
    buffer.u64(infrastructure.variant.index());
    if (const auto* full = std::get_if<config::Infrastructure::FullInstall>(&infrastructure.variant)) {
        const auto& vm = full->vm_config;
        buffer.u64(vm.master_count).u64(vm.worker_count);
        buffer.text(vm.master_flavor).text(vm.worker_flavor).text(vm.vm_name_prefix);
        // The provider has one kind: no index. The password stays out.
        const auto& cloud = full->provider_credentials.virtuozzo;
        buffer.text(cloud.auth_url).text(cloud.username).text(cloud.domain_name).text(cloud.tenant_name);
        buffer.text(cloud.network_name).uuid(cloud.network_uuid).uuid(cloud.image_uuid);
        return;
    }
    // std::get throws std::bad_variant_access for any other kind, so a new kind needs a branch of
    // its own before this line.
    const auto& cluster = std::get<config::Infrastructure::K8sInstallation>(infrastructure.variant).kuberenetes_cluster;
    // The counts keep the lists apart: two control-plane nodes and one worker differ from one and
    // two, even when the same three nodes follow in the same order.
    buffer.u64(cluster.control_plane_nodes.size());
    encode_node_list(cluster.control_plane_nodes, buffer);
    buffer.u64(cluster.worker_nodes.size());
    encode_node_list(cluster.worker_nodes, buffer);
}

void encode_path(const std::filesystem::path& path, FingerprintEncoder& buffer) { buffer.path(path.native()); }

void encode_ssh_config(const config::SshConfig& ssh, FingerprintEncoder& buffer) {
    buffer.text(ssh.user);
    // The keys enter by path, not by content: a new key under the same path leaves the digest as
    // it was.
    encode_path(ssh.public_key.path, buffer);
    encode_path(ssh.private_key.path, buffer);
    // An absent passphrase gives tag 0 and nothing more, an empty one tag 1 and a lone 0xFF, so
    // the two differ.
    buffer.tag(ssh.private_key_password.has_value());
    if (ssh.private_key_password) buffer.text(ssh.private_key_password->expose());
}

void encode_credential_pair(const config::HarborCredentials& credentials, FingerprintEncoder& buffer) {
    buffer.text(credentials.host).text(credentials.username);
}

namespace {

void encode_optional_infrastructure(const std::optional<config::Infrastructure>& infrastructure,
                                    FingerprintEncoder& buffer) {
    buffer.tag(infrastructure.has_value());
    if (infrastructure) encode_infrastructure(*infrastructure, buffer);
}

}  // namespace

std::string fingerprint_infrastructure(const std::optional<config::Infrastructure>& infrastructure) {
    FingerprintEncoder buffer;
    encode_optional_infrastructure(infrastructure, buffer);
    return input_fingerprint(buffer.take());
}

std::string fingerprint_infrastructure_and_ssh(const std::optional<config::Infrastructure>& infrastructure,
                                               const std::optional<config::SshConfig>& ssh) {
    FingerprintEncoder buffer;
    encode_optional_infrastructure(infrastructure, buffer);
    // Written even when there are no SSH settings, so the bytes differ from those of
    // fingerprint_infrastructure for the same section.
    buffer.tag(ssh.has_value());
    if (ssh) encode_ssh_config(*ssh, buffer);
    return input_fingerprint(buffer.take());
}

}  // namespace installer_commons::executors
