#pragma once
// Client configurations from kubeconfig files, by the standard rules: the named context or
// the file's current-context, that context's cluster (server, certificate-authority file or
// -data, insecure-skip-tls-verify, tls-server-name, proxy-url, disable-compression) and user
// (token or tokenFile, client-certificate and client-key as files or -data, username and
// password, as and as-groups, an exec credential plugin), and the context's namespace
// ("default" when it names none). Relative file paths count from the kubeconfig's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kube/client.h"
#include "util/error.h"

namespace installer_commons::kube {

// Errors name the file and the entry: "context \"ops\" not found in /home/me/.kube/config".
util::Result<ClientConfig> client_config_from_kubeconfig(const std::filesystem::path& path,
                                                         const std::optional<std::string>& context,
                                                         const Timeouts& timeouts = {});

// The same over a kubeconfig text; `base` is the folder relative paths count from and `origin`
// names the text in errors.
util::Result<ClientConfig> client_config_from_kubeconfig_text(std::string_view text, const std::filesystem::path& base,
                                                              std::string_view origin,
                                                              const std::optional<std::string>& context,
                                                              const Timeouts& timeouts = {});

// The file's current-context; an error naming the file when it cannot be read, is no
// kubeconfig or names no current context.
util::Result<std::string> kubeconfig_current_context(const std::filesystem::path& path);

// A kubeconfig that came from somewhere the operator does not control (a cluster node) must
// not make the installer run a program, drop the server-certificate check, send its requests
// through a proxy or read local files: the first user with `exec` or `auth-provider`, cluster
// with `insecure-skip-tls-verify: true` or a `proxy-url`, or entry naming a local file (certificate-authority,
// client-certificate, client-key, tokenFile) is refused with a text naming it. Every entry is
// checked, not only the current context's: a fetched file may be merged whole.
util::Status check_untrusted_kubeconfig(std::string_view text);

}  // namespace installer_commons::kube
