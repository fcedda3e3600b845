#include "executors/tasks/kubeconfig/models/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "doc/value.h"
#include "doc/yaml.h"
#include "util/log.h"
#include "util/secret.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

QV_LOG_TARGET("installer_commons::executors::tasks::kubeconfig::models::cluster")

namespace {

util::Error io_error(int error) { return util::Error("I/O error", util::Error(std::strerror(error))); }

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

std::string random_suffix() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 6> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    std::string out;
    for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
    return out;
}

doc::Value named(std::string_view name, std::string_view key, doc::Value body) {
    doc::Value entry = doc::Value::mapping();
    entry.set("name", doc::Value::string(std::string(name)));
    entry.set(std::string(key), std::move(body));
    return doc::Value::sequence({std::move(entry)});
}

// The credentials are copied into the tree and the text; the caller wipes the text.
doc::Value kubeconfig_document(std::string_view name, std::string_view server, const config::KubernetesAuthMethod& method) {
    doc::Value cluster = doc::Value::mapping();
    cluster.set("server", doc::Value::string(std::string(server)));
    doc::Value user = doc::Value::mapping();
    if (const auto* token = std::get_if<config::ServiceAccountToken>(&method)) {
        user.set("token", doc::Value::string(std::string(token->token.expose())));
    } else if (const auto* cert = std::get_if<config::ClientCertificate>(&method)) {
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

util::Result<KubeconfigHandle> write_temp_kubeconfig(std::string_view name, std::string_view server,
                                                     const config::KubernetesAuthMethod& method) {
    const std::string context = name.empty() ? std::string("temp-context") : std::string(name);
    doc::Value document = kubeconfig_document(context, server, method);
    auto text = doc::yaml::emit(document);
    wipe_tree(document);
    if (!text) return util::fail(util::Error("Failed to serialize kubeconfig to YAML", text.error()));

    const auto dir = temp_directory();
    std::filesystem::path path;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        path = dir / (".tmp" + random_suffix() + ".yaml");
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int e = errno;
        util::wipe(*text);
        return util::fail(io_error(e));
    }
    auto file = std::make_unique<config::KubeconfigTempFile>(path);
    std::string_view rest = *text;
    int failure = 0;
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
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) return util::fail(io_error(failure));  // `file` removes the partial file

    QV_DEBUG("Wrote temporary kubeconfig to: {}", path.string());
    QV_DEBUG("Created temporary kubeconfig at: {}", path.string());
    return KubeconfigHandle{path, context, std::move(file)};
}

util::Result<KubeconfigHandle> kubeconfig_for_cluster(const config::KubernetesCluster& cluster) {
    return std::visit(
        [&](const auto& method) -> util::Result<KubeconfigHandle> {
            using M = std::decay_t<decltype(method)>;
            if constexpr (std::is_same_v<M, config::KubeconfigFile>) {
                return KubeconfigHandle{method.path, method.context.value_or("default"), nullptr};
            } else {
                return write_temp_kubeconfig(cluster.name, method.server_url, cluster.auth_method);
            }
        },
        cluster.auth_method);
}

}  // namespace installer_commons::executors::tasks::kubeconfig::models
