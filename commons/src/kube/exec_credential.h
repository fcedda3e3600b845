#pragma once
// Credential plugins of kubeconfig users: the program runs with an argument list (never a
// shell), the installer's environment plus the entries the kubeconfig gives and
// KUBERNETES_EXEC_INFO, no standard input and a time limit; it prints an ExecCredential
// (client.authentication.k8s.io v1 or v1beta1) with a token or a client certificate and key.
// What it prints is a secret: it is wiped after reading and never logged or quoted in errors.
#include <chrono>
#include <optional>
#include <string>

#include "kube/client.h"
#include "util/secret.h"

namespace installer_commons::kube {

struct ExecCredential {
    std::optional<util::SecretString> token;
    std::optional<std::string> client_cert_pem;
    std::optional<util::SecretString> client_key_pem;
    // When the plugin says the credential ends; absent: it holds for the client's life.
    std::optional<std::chrono::system_clock::time_point> expiry;
};

// Runs the plugin of `config.exec` (which must be set) for the cluster `config` describes.
KubeResult<ExecCredential> run_exec_plugin(const ClientConfig& config);

// Reads the plugin's output (exposed for tests): the ExecCredential JSON of `api_version`.
KubeResult<ExecCredential> read_exec_credential(std::string_view output, std::string_view api_version);

}  // namespace installer_commons::kube
