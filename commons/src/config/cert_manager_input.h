#pragma once
// The certificate-method check of the `cert_manager` section, with the HTTP-01 reachability
// pre-check: the deployment domain's port 80 must lead to the configured machines, shown by
// name resolution (a node address among the domain's addresses) or by a token that every node
// serves on port 80 over an SSH-started responder and that a GET on the domain brings back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/cert_manager.h"
#include "config/infrastructure.h"
#include "config/ssh_config.h"
#include "config/validation/field_errors.h"
#include "installer/utils/ssh/client.h"

namespace installer_commons::config {

// Success, or a failure text.
using CheckOutcome = std::expected<void, std::string>;

// The pre-check's timings and ports. The defaults are the production values; tests shorten
// them and point the probe at their own server.
struct Http01Options {
    std::chrono::milliseconds pause_before_first_request{500};
    int attempts = 15;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(2)};
    std::chrono::milliseconds pause_after_failure{std::chrono::seconds(1)};
    std::chrono::seconds responder_lifetime{15};       // the remote command's `timeout`
    std::chrono::milliseconds responder_wait{std::chrono::seconds(15)};  // wait for its end
    std::uint16_t probe_port = 80;                      // port of the probe URL
    std::uint16_t listener_port = 80;                   // port the nodes listen on
    std::function<std::string()> make_token;            // null: a random version-4 UUID
    installer::utils::ssh::SshClientOptions ssh;        // known-hosts store and SSH limits
};

// Resolution fast path, then the token probe. The failure texts are "DNS resolution failed:
// Failed to resolve domain name" and "HTTP reachability check failed: Failed to reach domain";
// the details go to the log. No responder outlives the call.
CheckOutcome check_http01_reachability(const std::vector<KubernetesProvisioningNodeConfig>& nodes, const SshConfig& ssh,
                                       const std::string& domain, const Http01Options& options = {});

// Runs the one-line HTTP responder on one node until it ends, overruns or `stop` is
// requested (then its connection is dropped and the result is of no interest).
CheckOutcome start_token_responder(SshConfig ssh, KubernetesProvisioningNodeConfig node, std::string token,
                                   std::stop_token stop, const Http01Options& options = {});

// The remote command of a responder.
std::string token_responder_command(const std::string& token, std::chrono::seconds lifetime, std::uint16_t port);

// None when `path` (already tilde-expanded) names a regular file, following links; otherwise
// the `cert_file_missing` error naming the label and the path.
std::optional<validation::FieldError> check_tls_file(const std::string& label, const std::string& path);

enum class TlsFile { certificate, key };

// For files that exist: the certificate file must hold a PEM certificate, the key file a PEM
// private key (PKCS#8, PKCS#1 or SEC 1; an OpenSSH key is no TLS key). None when it does, or
// when the file cannot be read; only the first 64 KiB are looked at.
std::optional<validation::FieldError> check_tls_contents(const std::string& path, TlsFile which);

// The check of the upload method on two tilde-expanded paths: each file exists and holds its
// PEM block (check_tls_file, check_tls_contents) and can be read (else the system's reason);
// the first certificate of the file (the leaf of a full chain) reads and is within its
// validity dates now; the key reads without a passphrase (an encrypted key is refused, never
// asked for) and is the private half of the leaf's public key. None when the pair can serve
// TLS; else the errors under `cert_path` and `key_path`, at most one each.
std::optional<validation::FieldErrorMap> check_tls_pair(const std::string& cert_path, const std::string& key_path);

// None on success, else a non-empty map. Blocks for the live pre-check of `http01` on
// existing machines.
std::optional<validation::FieldErrorMap> validate_cert_manager_input(const CertManagerInput& input,
                                                                     const std::string& hostname,
                                                                     const std::optional<Infrastructure>& infrastructure,
                                                                     const std::optional<SshConfig>& ssh,
                                                                     const Http01Options& options = {});

}  // namespace installer_commons::config
