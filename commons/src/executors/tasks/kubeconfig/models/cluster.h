#pragma once
// Access to the cluster of a cluster record: the Kubernetes API client opened from it, the
// errors of the cluster model, and the kubeconfig file and context that helm and kubectl are
// given for it (the record's own file, or a one-context kubeconfig written to a private
// temporary file that exists exactly as long as the handle).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/kubernetes_cluster.h"
#include "kube/client.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

// The error of the cluster model. The display texts of Kubeconfig, Client, Yaml and IoError
// are fixed ("Kubeconfig error" ...); their detail is the cause. InvalidServerUrl carries the
// URL as given, InvalidKubeconfig what is wrong, both shown after their prefix.
class ClusterError {
public:
    enum class Kind { Kubeconfig, Client, InvalidServerUrl, InvalidKubeconfig, Yaml, IoError };

    static ClusterError kubeconfig(util::Error cause) { return ClusterError(Kind::Kubeconfig, {}, std::move(cause)); }
    static ClusterError client(util::Error cause) { return ClusterError(Kind::Client, {}, std::move(cause)); }
    static ClusterError invalid_server_url(std::string url) { return ClusterError(Kind::InvalidServerUrl, std::move(url), {}); }
    static ClusterError invalid_kubeconfig(std::string text) { return ClusterError(Kind::InvalidKubeconfig, std::move(text), {}); }
    static ClusterError yaml(util::Error cause) { return ClusterError(Kind::Yaml, {}, std::move(cause)); }
    // An operating-system error number (the cause reads as its text).
    static ClusterError io(int error_number);
    static ClusterError io(util::Error cause) { return ClusterError(Kind::IoError, {}, std::move(cause)); }

    Kind kind() const { return kind_; }
    // The URL of InvalidServerUrl, the description of InvalidKubeconfig; empty otherwise.
    const std::string& text() const { return text_; }
    // The cause of Kubeconfig, Client, Yaml and IoError; null for the two others.
    const util::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

    // "Kubeconfig error", "Invalid server URL: https://a b" ...
    std::string display() const;
    // The variant's name with its payload: Kubeconfig("context \"x\" not found in ...").
    std::string debug() const;
    // The generic error: the display text above the cause.
    util::Error to_error() const;
    operator util::Error() const { return to_error(); }

private:
    ClusterError(Kind kind, std::string text, std::optional<util::Error> cause)
        : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string text_;
    std::optional<util::Error> cause_;
};

template <typename T>
using ClusterResult = std::expected<T, ClusterError>;

// Opens a client for the record's `auth_method` (its `name` and top-level `server_url` play no
// part): a KubeconfigFile by the standard kubeconfig rules (errors: Kubeconfig), a
// ServiceAccountToken or ClientCertificate against the method's `server_url` (an empty URL
// or one that does not parse: InvalidServerUrl) trusting the system's roots only, with the
// token as bearer or the certificate and key files as TLS identity (a file that cannot be
// read: Client). The default namespace is the context's, else "default".
ClusterResult<kube::KubeClient> create_kube_client(const config::KubernetesCluster& cluster,
                                                   const kube::Timeouts& timeouts = {});

// "Failed to create Kubernetes client: " + the display text, without a cause.
util::Error kube_client_error(ClusterError error);

// A kubeconfig fetched from a cluster node must not make the installer run a program, drop
// the server-certificate check, route its requests through a proxy or read local files: a user
// with `exec` or `auth-provider`, a cluster with `insecure-skip-tls-verify: true` or a
// `proxy-url`, or a file reference is refused as
// InvalidKubeconfig (text that is not a kubeconfig: Kubeconfig). The operator's own files keep
// the standard rules.
ClusterResult<void> check_fetched_kubeconfig(std::string_view text);

struct KubeconfigHandle {
    std::filesystem::path path;
    std::string context;
    // Present only for a generated file; releasing it deletes the file.
    std::unique_ptr<config::KubeconfigTempFile> temp_file;
};

// The context a KubeconfigFile record means: its own, else the file's current-context (the one
// the API client of the record uses). A file that cannot be read or names no current context:
// Kubeconfig.
ClusterResult<std::string> kubeconfig_context(const config::KubeconfigFile& file);

// A KubeconfigFile record: its path and kubeconfig_context(), nothing written. A token or
// client-certificate record: write_temp_kubeconfig(name, the method's server_url, method).
ClusterResult<KubeconfigHandle> kubeconfig_for_cluster(const config::KubernetesCluster& cluster);

// Writes a kubeconfig with one cluster, user and context, all named `name` ("temp-context"
// when empty), to a new file ".tmp" + 6 random characters + ".yaml" in the temporary directory,
// created exclusively, owner read and write only. Errors: "Failed to serialize kubeconfig to
// YAML" (Yaml) or "I/O error" (IoError), each with its cause.
ClusterResult<KubeconfigHandle> write_temp_kubeconfig(std::string_view name, std::string_view server,
                                                     const config::KubernetesAuthMethod& method);

}  // namespace installer_commons::executors::tasks::kubeconfig::models
