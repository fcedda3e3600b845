#pragma once
// Access to a Kubernetes cluster: `settings.kube_config` of the configuration, and the cluster
// record that the run state keeps under `kubernetes_cluster` (same reader and writer).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::config {

// A kubeconfig kept in a temporary file. The file is removed when the handle is released; the
// holders of a KubeconfigFile share one handle.
class KubeconfigTempFile {
public:
    explicit KubeconfigTempFile(std::filesystem::path path) : path_(std::move(path)) {}
    KubeconfigTempFile(const KubeconfigTempFile&) = delete;
    KubeconfigTempFile& operator=(const KubeconfigTempFile&) = delete;
    ~KubeconfigTempFile();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct KubeconfigFile {
    std::filesystem::path path;
    std::optional<std::string> context;
    // In memory only: no reader or writer touches it (readers leave it empty).
    std::shared_ptr<const KubeconfigTempFile> temp_file;

    // The temporary-file handle is not part of the value.
    bool operator==(const KubeconfigFile& other) const { return path == other.path && context == other.context; }
};

struct ServiceAccountToken {
    std::string server_url;
    util::SecretString token;

    bool operator==(const ServiceAccountToken&) const = default;
};

struct ClientCertificate {
    std::string server_url;
    std::string client_cert;
    util::SecretString client_key;

    bool operator==(const ClientCertificate&) const = default;
};

// Exactly one of three ways to authenticate, in this declaration order.
using KubernetesAuthMethod = std::variant<KubeconfigFile, ServiceAccountToken, ClientCertificate>;

// "KubeconfigFile", "ServiceAccountToken", "ClientCertificate".
const std::vector<std::string_view>& kubernetes_auth_method_names();

struct KubernetesCluster {
    std::string name;
    std::string server_url;
    KubernetesAuthMethod auth_method;

    bool operator==(const KubernetesCluster&) const = default;
};

util::Result<KubernetesAuthMethod> read_kubernetes_auth_method(const doc::Cursor& c);
util::Result<KubernetesCluster> read_kubernetes_cluster(const doc::Cursor& c);

// YAML writes the method as a mapping tagged with the variant's name, JSON as an object with
// the name as its only key. A kubeconfig path that is not valid UTF-8 fails with "path
// contains invalid UTF-8 characters". Tokens and client keys are written as they are held.
util::Result<doc::Value> write_kubernetes_auth_method(const KubernetesAuthMethod& method);
util::Result<doc::Value> write_kubernetes_cluster(const KubernetesCluster& cluster);

}  // namespace installer_commons::config
