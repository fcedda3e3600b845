#pragma once
// The kubeconfig file and context that helm and kubectl are given for a cluster record: the
// record's own file, or a one-context kubeconfig written to a private temporary file that
// exists exactly as long as the handle.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/kubernetes_cluster.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

struct KubeconfigHandle {
    std::filesystem::path path;
    std::string context;
    // Present only for a generated file; releasing it deletes the file.
    std::unique_ptr<config::KubeconfigTempFile> temp_file;
};

// A KubeconfigFile record: its path and its context ("default" without one), nothing written.
// A token or client-certificate record: write_temp_kubeconfig(name, the method's server_url, method).
util::Result<KubeconfigHandle> kubeconfig_for_cluster(const config::KubernetesCluster& cluster);

// Writes a kubeconfig with one cluster, user and context, all named `name` ("temp-context"
// when empty), to a new file ".tmp" + 6 random characters + ".yaml" in the temporary directory,
// created exclusively, owner read and write only. Errors: "Failed to serialize kubeconfig to
// YAML" or "I/O error", each with its cause.
util::Result<KubeconfigHandle> write_temp_kubeconfig(std::string_view name, std::string_view server,
                                                     const config::KubernetesAuthMethod& method);

}  // namespace installer_commons::executors::tasks::kubeconfig::models
