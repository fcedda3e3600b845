/*
 * Opens API clients from cluster records and supplies helm and kubectl with a kubeconfig path and
 * context. Both paths branch on the record's `auth_method`: a kubeconfig file is used where it
 * lies, while a token or client certificate is turned into client settings or into a generated
 * temporary file. Failures from the layers below are wrapped in ClusterError, whose kind tells
 * which stage failed. Plain-text copies of credentials are overwritten once they have served, and
 * a generated file belongs to the returned handle, which has to outlive every use of its path.
 */
#include "executors/tasks/kubeconfig/models/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>

#include "doc/value.h"
#include "doc/yaml.h"
#include "kube/kubeconfig.h"
#include "util/files.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/temp_file.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

QV_LOG_TARGET("installer_commons::executors::tasks::kubeconfig::models::cluster")

ClusterError ClusterError::io(int error_number) { return io(util::Error(std::strerror(error_number))); }

// The cause is left out of this text, so "Kubeconfig error" alone doesn't say what failed;
// to_error() keeps the cause attached. There is no `default`, which lets the compiler warn when a
// new Kind has no text.
std::string ClusterError::display() const {
    switch (kind_) {
        case Kind::Kubeconfig: return "Kubeconfig error";
        case Kind::Client: return "Failed to create Kubernetes client";
        case Kind::InvalidServerUrl: return "Invalid server URL: " + text_;
        case Kind::InvalidKubeconfig: return "Invalid kubeconfig: " + text_;
        case Kind::Yaml: return "Failed to serialize kubeconfig to YAML";
        case Kind::IoError: return "I/O error";
    }
    return {};
}

// The names are indexed by the numeric value of `kind_`, so the array must keep the order of the
// Kind enumeration and grow with it. A new Kind without an entry here would read past the end.
std::string ClusterError::debug() const {
    static constexpr const char* names[] = {"Kubeconfig", "Client", "InvalidServerUrl", "InvalidKubeconfig", "Yaml", "IoError"};
    const std::string payload = cause_ ? cause_->chain() : text_;
    return std::string(names[static_cast<int>(kind_)]) + "(" + util::debug_quoted(payload) + ")";
}

util::Error ClusterError::to_error() const {
    return cause_ ? util::Error(display(), *cause_) : util::Error(display());
}

// Flattens the error to one line: a Kubeconfig error becomes "Failed to create Kubernetes client:
// Kubeconfig error", and its cause is dropped.
util::Error kube_client_error(ClusterError error) {
    return util::Error("Failed to create Kubernetes client: " + error.display());
}

namespace {

// Reads a PEM file of a direct method (the certificate, or the key as a secret).
util::Result<std::string> read_pem(const std::string& path, std::string_view what) {
    auto read = util::read_whole_file(path, util::Contents::secret);
    if (!read) return util::fail("cannot read the " + std::string(what) + " " + path + ": " + read.error().text());
    return std::move(*read);
}

}  // namespace

// Each branch only fills `settings`; the client that is returned is created once, after them. The
// kubeconfig branch takes its settings whole from the loader, while the direct methods set server,
// timeouts and credentials here.
ClusterResult<kube::KubeClient> create_kube_client(const config::KubernetesCluster& cluster, const kube::Timeouts& timeouts) {
    kube::ClientConfig settings;
    if (const auto* file = std::get_if<config::KubeconfigFile>(&cluster.auth_method)) {
        auto loaded = kube::client_config_from_kubeconfig(file->path, file->context, timeouts);
        if (!loaded) return std::unexpected(ClusterError::kubeconfig(std::move(loaded.error())));
        settings = std::move(*loaded);
    } else {
        // Any method that is neither a file nor a token is taken to be a ClientCertificate. If the
        // variant gained a fourth alternative, std::get would throw here, so this choice has to be
        // extended with it.
        const std::string& url = std::holds_alternative<config::ServiceAccountToken>(cluster.auth_method)
                                     ? std::get<config::ServiceAccountToken>(cluster.auth_method).server_url
                                     : std::get<config::ClientCertificate>(cluster.auth_method).server_url;
        if (url.empty() || url.find_first_of(" \t\r\n") != std::string::npos || !kube::KubeClient::create({.server = url}))
            return std::unexpected(ClusterError::invalid_server_url(url));
        settings.server = url;
        settings.timeouts = timeouts;
        if (const auto* token = std::get_if<config::ServiceAccountToken>(&cluster.auth_method)) {
            settings.bearer_token = token->token;
        } else if (const auto* cert = std::get_if<config::ClientCertificate>(&cluster.auth_method)) {
            auto cert_pem = read_pem(cert->client_cert, "client certificate");
            if (!cert_pem) return std::unexpected(ClusterError::client(std::move(cert_pem.error())));
            // `client_key` holds the path of the key file, not the key itself; the PEM text is
            // read from that path.
            auto key_pem = read_pem(std::string(cert->client_key.expose()), "client key");
            if (!key_pem) return std::unexpected(ClusterError::client(std::move(key_pem.error())));
            settings.client_cert_pem = std::move(*cert_pem);
            settings.client_key_pem.emplace(*key_pem);
            // The wipe has to follow the emplace, which fills the secret field from this same
            // string.
            util::wipe(*key_pem);
        }
    }
    auto client = kube::KubeClient::create(std::move(settings));
    if (!client) {
        // The same creation failure gets its kind from the record: for a file record the
        // kubeconfig is named as the source, otherwise the client.
        if (std::holds_alternative<config::KubeconfigFile>(cluster.auth_method))
            return std::unexpected(ClusterError::kubeconfig(std::move(client.error())));
        return std::unexpected(ClusterError::client(std::move(client.error())));
    }
    return std::move(*client);
}

ClusterResult<void> check_fetched_kubeconfig(std::string_view text) {
    auto checked = kube::check_untrusted_kubeconfig(text);
    if (checked) return {};
    return std::unexpected(ClusterError::invalid_kubeconfig(checked.error().message()));
}

namespace {

ClusterError io_error(int error) { return ClusterError::io(error); }

using util::temp_directory;

// Builds a list with a single entry: named("a", "cluster", body) gives [{name: a, cluster: body}],
// the shape that `clusters`, `users` and `contexts` share.
doc::Value named(std::string_view name, std::string_view key, doc::Value body) {
    doc::Value entry = doc::Value::mapping();
    entry.set("name", doc::Value::string(std::string(name)));
    entry.set(std::string(key), std::move(body));
    return doc::Value::sequence({std::move(entry)});
}

// The credentials are copied into the tree and the text; the caller wipes the text.
doc::Value kubeconfig_document(std::string_view name, std::string_view server, const config::KubernetesAuthMethod& method) {
    // One name serves the cluster, the user, the context and current-context, so the references
    // inside the context resolve without further bookkeeping.
    doc::Value cluster = doc::Value::mapping();
    cluster.set("server", doc::Value::string(std::string(server)));
    doc::Value user = doc::Value::mapping();
    if (const auto* token = std::get_if<config::ServiceAccountToken>(&method)) {
        user.set("token", doc::Value::string(std::string(token->token.expose())));
    } else if (const auto* cert = std::get_if<config::ClientCertificate>(&method)) {
        // Certificate and key are written as file paths, not as embedded data, so both files must
        // still exist when a tool uses this kubeconfig.
        user.set("client-certificate", doc::Value::string(cert->client_cert));
        user.set("client-key", doc::Value::string(std::string(cert->client_key.expose())));
    }
    doc::Value context = doc::Value::mapping();
    context.set("cluster", doc::Value::string(std::string(name)));
    context.set("user", doc::Value::string(std::string(name)));

    doc::Value root = doc::Value::mapping();
    root.set("clusters", named(name, "cluster", std::move(cluster)));
    root.set("users", named(name, "user", std::move(user)));
    root.set("contexts", named(name, "context", std::move(context)));
    root.set("current-context", doc::Value::string(std::string(name)));
    root.set("kind", doc::Value::string("Config"));
    root.set("apiVersion", doc::Value::string("v1"));
    return root;
}

// Overwrites the texts of a value tree (it held credentials).
void wipe_tree(doc::Value& v) {
    // Recurses through lists and mappings and overwrites string values only; mapping keys are left
    // as they are. The const_cast is there because as_string() gives read-only access.
    switch (v.kind()) {
        case doc::Value::Kind::String: {
            auto& s = const_cast<std::string&>(v.as_string());
            util::wipe(s);
            break;
        }
        case doc::Value::Kind::Sequence:
            for (auto& item : v.as_sequence()) wipe_tree(item);
            break;
        case doc::Value::Kind::Mapping:
            for (auto& [k, val] : v.as_mapping()) wipe_tree(val);
            break;
        default: break;
    }
}

}  // namespace

ClusterResult<KubeconfigHandle> write_temp_kubeconfig(std::string_view name, std::string_view server,
                                                     const config::KubernetesAuthMethod& method) {
    const std::string context = name.empty() ? std::string("temp-context") : std::string(name);
    doc::Value document = kubeconfig_document(context, server, method);
    auto text = doc::yaml::emit(document);
    // Wiped before the result of emit is looked at, so the credentials in the tree are overwritten
    // on the failure path too.
    wipe_tree(document);
    if (!text) return std::unexpected(ClusterError::yaml(text.error()));

    const auto dir = temp_directory();
    std::filesystem::path path;
    int fd = -1;
    // A name that is already taken (EEXIST) leads to another random name, up to 100 tries. Any
    // other error, such as a missing directory, ends the loop at once because a new name wouldn't
    // help.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        path = dir / (".tmp" + util::random_name_part() + ".yaml");
        // O_EXCL makes the call fail if the name exists, even as a symbolic link, so an existing
        // file is never written to. Mode 0600 applies from creation on, leaving no moment when
        // others could read the token, and O_CLOEXEC keeps the descriptor out of programs started
        // meanwhile.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // Saved first, since the wipe that follows could change errno.
        const int e = errno;
        util::wipe(*text);
        return std::unexpected(io_error(e));
    }
    // Takes charge of the file before the first byte is written, so every later return either
    // deletes it or hands it to the caller.
    auto file = std::make_unique<config::KubeconfigTempFile>(path);
    std::string_view rest = *text;
    int failure = 0;
    // write may accept less than it is given: of 500 bytes a first call may take 300, and the next
    // round goes on with the remaining 200. An interrupted call is repeated.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    util::wipe(*text);
    // Closing can report a delayed write error, which counts as a failure as well; an earlier
    // write error is kept in preference to it.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) return std::unexpected(io_error(failure));  // `file` removes the partial file

    QV_DEBUG("Wrote temporary kubeconfig to: {}", path.string());
    QV_DEBUG("Created temporary kubeconfig at: {}", path.string());
    return KubeconfigHandle{path, context, std::move(file)};
}

ClusterResult<std::string> kubeconfig_context(const config::KubeconfigFile& file) {
    if (file.context) return *file.context;
    auto current = kube::kubeconfig_current_context(file.path);
    if (!current) return std::unexpected(ClusterError::kubeconfig(std::move(current.error())));
    return std::move(*current);
}

// For a file record `temp_file` is null, so releasing the handle leaves the operator's file in
// place. `if constexpr` keeps the `server_url` access from being compiled for that type.
ClusterResult<KubeconfigHandle> kubeconfig_for_cluster(const config::KubernetesCluster& cluster) {
    return std::visit(
        [&](const auto& method) -> ClusterResult<KubeconfigHandle> {
            using M = std::decay_t<decltype(method)>;
            if constexpr (std::is_same_v<M, config::KubeconfigFile>) {
                auto context = kubeconfig_context(method);
                if (!context) return std::unexpected(std::move(context.error()));
                return KubeconfigHandle{method.path, std::move(*context), nullptr};
            } else {
                return write_temp_kubeconfig(cluster.name, method.server_url, cluster.auth_method);
            }
        },
        cluster.auth_method);
}

}  // namespace installer_commons::executors::tasks::kubeconfig::models
