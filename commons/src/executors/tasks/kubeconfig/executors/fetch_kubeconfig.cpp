/*
 * Reads a kubeconfig from a node over SSH, adapts it, stores it and returns a cluster record that
 * points at the stored file. fetch_kubeconfig leads the way: remote read, status and encoding
 * checks, parse, content check, server rewrite and choice of name, then either a temporary file or
 * a merge into the operator's file. Both branches read the stored file back and build the record
 * from that, so the record describes what is on disk. Failures travel as FetchKubeconfigError,
 * whose kind selects the text shown above the cause.
 */
#include "executors/tasks/kubeconfig/executors/fetch_kubeconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "executors/tasks/kubeconfig/models/kubeconfig_file.h"
#include "executors/tasks/kubernetes_provisioning/node_login.h"
#include "installer/utils/ssh/client.h"
#include "util/temp_file.h"
#include "util/log.h"
#include "util/net.h"
#include "util/secret.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::kubeconfig::executors {

QV_LOG_TARGET("installer_commons::executors::tasks::kubeconfig::executors::fetch_kubeconfig")

namespace fs = std::filesystem;
namespace ssh = installer::utils::ssh;
using models::Kubeconfig;

namespace {

using Fetched = std::expected<config::KubernetesCluster, FetchKubeconfigError>;

// Turns a plain text into the cause below an "I/O error".
std::unexpected<FetchKubeconfigError> io_failure(std::string text) {
    return std::unexpected(FetchKubeconfigError::io(util::Error(std::move(text))));
}

using util::random_name_part;
using util::temp_directory;

// Runs the read on the node within the time limit, logged in as node validation and the
// playbook were: the node's own user, port and key.
std::expected<ssh::CommandOutput, std::string> read_remote_kubeconfig(const context::InstallContext& context,
                                                                      const context::NodeCredentials& node,
                                                                      std::chrono::milliseconds limit) {
    if (!context.ssh_manager)
        return std::unexpected(ssh::SshError::connect("SshManager has no SSH identity configured").display());
    ssh::CallLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + limit;
    kubernetes_provisioning::NodeKeys keys(*context.ssh_manager);
    auto output = kubernetes_provisioning::run_on_node(*context.ssh_manager, keys, node,
                                                       "sudo cat " + std::string(rke2_kubeconfig_path), &limits);
    // Tested before the output, so a read that hit the deadline is reported as a timeout with its
    // limit, whatever result the call came back with.
    if (limits.hit == ssh::CallLimits::Hit::deadline)
        return std::unexpected(ssh::SshError::timeout(std::chrono::duration_cast<std::chrono::milliseconds>(limit)).display());
    if (!output) return std::unexpected(output.error().display());
    return std::move(*output);
}

// Reads a stored kubeconfig back the way a client would (byte-order mark, several documents).
std::expected<Kubeconfig, FetchKubeconfigError> read_back(const fs::path& path) {
    auto bytes = models::read_file_bytes(path);
    // Here even a failed read is of kind Kubeconfig, while the merge below reports a failed read
    // of the operator's file as IoError.
    if (!bytes) return std::unexpected(FetchKubeconfigError::kubeconfig(std::move(bytes).error()));
    auto document = models::read_kubeconfig(*bytes);
    // The raw bytes hold credentials. Wiping before the result is tested covers the failed parse
    // as well as the good one.
    util::wipe(*bytes);
    if (!document) return std::unexpected(FetchKubeconfigError::kubeconfig(std::move(document).error()));
    return std::move(*document);
}

std::expected<util::SecretString, FetchKubeconfigError> to_yaml(const Kubeconfig& document) {
    auto text = models::kubeconfig_to_yaml(document);
    if (!text) return std::unexpected(FetchKubeconfigError::yaml(std::move(text).error()));
    return std::move(*text);
}

Fetched save_to_temp_file(Kubeconfig fetched, const std::string& fetched_context, const std::string& name) {
    // Has to precede the serialization, as the record is looked up in the stored file under
    // `name`.
    models::rename_context_entries(fetched, fetched_context, name);
    auto text = to_yaml(fetched);
    if (!text) return std::unexpected(std::move(text).error());
    auto file = save_temp_kubeconfig(text->expose());
    if (!file) return std::unexpected(FetchKubeconfigError::io(std::move(file).error()));
    QV_INFO("✓ Kubernetes configuration saved to temporary file: {}", (*file)->path().string());
    // On any failure below the handle goes and the file with it.
    auto document = read_back((*file)->path());
    if (!document) return std::unexpected(std::move(document).error());
    auto record = cluster_record_from_kubeconfig(*document, name, (*file)->path());
    if (!record) return record;
    // The handle moves last, because the steps above still reach the path through it; from here on
    // the file lives as long as the record. std::get cannot throw, as
    // cluster_record_from_kubeconfig fills in a KubeconfigFile on every success.
    std::get<config::KubeconfigFile>(record->auth_method).temp_file = std::move(*file);
    return record;
}

Fetched merge_into_operator_file(Kubeconfig fetched, const std::string& fetched_context, const std::string& name,
                                 const FetchOptions& options) {
    const std::optional<fs::path> local = models::local_kubeconfig_path();
    const fs::path target = models::kubeconfig_target_path();
    // The lock file lives beside the kubeconfig, so a new file's folder comes first.
    if (!local) {
        if (auto made = models::create_private_directories(target.parent_path()); !made)
            return std::unexpected(FetchKubeconfigError::io(std::move(made).error()));
    }
    // Taken before the existing file is read and kept in scope until the function returns, so that
    // a program honouring the lock cannot change the file between the read and the replacement,
    // which would lose its change.
    auto lock = models::KubeconfigLock::acquire(target, options.lock_wait);
    if (!lock) return std::unexpected(FetchKubeconfigError::io(std::move(lock).error()));

    std::optional<Kubeconfig> existing;
    if (local) {
        QV_INFO("Merging with existing kubeconfig at: {}", local->string());
        auto bytes = models::read_file_bytes(*local);
        if (!bytes) return std::unexpected(FetchKubeconfigError::io(std::move(bytes).error()));
        auto document = models::parse_kubeconfig(*bytes);
        util::wipe(*bytes);
        if (!document) return std::unexpected(FetchKubeconfigError::yaml(std::move(document).error()));
        existing = std::move(*document);
        // A match returns before anything is written, so fetching the same credentials again
        // neither changes the file nor adds a context.
        if (auto same = models::find_identical_context(*existing, fetched, fetched_context)) {
            QV_INFO("Existing kubeconfig already contains identical credentials; reusing context '{}' instead of "
                    "creating a duplicate",
                    *same);
            auto stored = read_back(target);
            if (!stored) return std::unexpected(std::move(stored).error());
            return cluster_record_from_kubeconfig(*stored, *same, target);
        }
    }

    // Chosen under the lock and against the file just read, so the name is still free when the
    // file is replaced. The record at the end is looked up under this name too.
    const std::string unique = models::unique_context_name(name, existing ? &*existing : nullptr);
    QV_INFO("Using kubeconfig context name: {}", unique);
    models::rename_context_entries(fetched, fetched_context, unique);

    // Produces the complete new file content. Without an existing document the fetched one is
    // written alone; otherwise the merge changes `existing` in place and that document is
    // serialized.
    auto text = [&]() -> std::expected<util::SecretString, FetchKubeconfigError> {
        if (!existing) return to_yaml(fetched);
        // The operator's entries keep their names; fetched ones that share a name are renamed
        // rather than dropped (the new context must not point at the operator's cluster).
        models::rename_clashing_entries(fetched, *existing);
        if (auto merged = models::merge_kubeconfig(*existing, std::move(fetched)); !merged)
            return std::unexpected(FetchKubeconfigError::kubeconfig(std::move(merged).error()));
        return to_yaml(*existing);
    }();
    // The target has not been written up to here, so a failure in parsing, merging or serializing
    // leaves the operator's file as it was.
    if (!text) return std::unexpected(std::move(text).error());
    if (auto written = models::replace_kubeconfig_file(target, text->expose()); !written)
        return std::unexpected(FetchKubeconfigError::io(std::move(written).error()));
    QV_INFO("✓ Kubernetes configuration saved to: {}", target.string());

    // Read from disk again instead of using the merged document in memory, so an unreadable result
    // shows up now and not in a later step.
    auto stored = read_back(target);
    if (!stored) return std::unexpected(std::move(stored).error());
    return cluster_record_from_kubeconfig(*stored, unique, target);
}

}  // namespace

std::string FetchKubeconfigError::display() const {
    switch (kind_) {
        // A cluster error has no heading of its own; its detail is the whole message. For the
        // other kinds the detail appears only through to_error.
        case Kind::Cluster: return detail_ ? detail_->message() : std::string();
        case Kind::IoError: return "I/O error";
        case Kind::Yaml: return "Kubeconfig YAML parse/serialize error";
        case Kind::Kubeconfig: return "Kubeconfig error";
        case Kind::MissingCurrentContext: return "No current context found in fetched kubeconfig";
    }
    return {};
}

util::Error FetchKubeconfigError::to_error() const {
    // Returned as it is: wrapping it under display() would show the same message twice. The other
    // kinds put their fixed text on top, for example "I/O error" above "Failed to write ...".
    if (kind_ == Kind::Cluster && detail_) return *detail_;
    if (detail_) return util::Error(display(), *detail_);
    return util::Error(display());
}

void rewrite_local_server(std::vector<models::NamedCluster>& clusters, std::string_view address) {
    // An IPv6 address (given bare or in brackets) goes in brackets, a zone after "%25" (RFC 6874).
    std::string host = util::net::bare_address(address);
    if (host.find(':') != std::string::npos) {
        if (const auto percent = host.find('%'); percent != std::string::npos) host.insert(percent + 1, "25");
        host = "[" + host + "]";
    }
    const std::string replacement = "https://" + host + ":6443";
    for (auto& entry : clusters) {
        // Entries without details or server stay as they are; cluster_record_from_kubeconfig
        // rejects one later if the chosen context uses it.
        if (!entry.cluster || !entry.cluster->server) continue;
        const std::string& server = *entry.cluster->server;
        // A match replaces the whole URL, not just the host, so a path behind the port is dropped
        // too.
        if (server.find("127.0.0.1:6443") != std::string::npos || server.find("localhost:6443") != std::string::npos)
            entry.cluster->server = replacement;
    }
}

std::string choose_context_name(std::string_view fetched_current_context, const std::optional<std::string>& override_name) {
    QV_INFO("Fetched kubeconfig context: {}", fetched_current_context);
    // Only the presence of the override is tested, not its content.
    return override_name ? *override_name : std::string(fetched_current_context);
}

util::Result<std::shared_ptr<const config::KubeconfigTempFile>> save_temp_kubeconfig(std::string_view text) {
    const fs::path dir = temp_directory();
    fs::path path;
    int fd = -1;
    // Only a name that is already taken is worth another try with a new random part. Any other
    // error, such as a missing or read-only directory, ends the loop at once and leaves errno for
    // the message below.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        path = dir / (".tmp" + random_name_part());
        // O_EXCL makes an existing name fail with EEXIST, even when it is a symbolic link. Mode
        // 0600 applies from creation, so there is no moment with wider permissions, and O_CLOEXEC
        // closes the descriptor in programs the process executes.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return util::fail(std::string("Failed to create a temporary kubeconfig: ") + std::strerror(errno));
    auto file = std::make_shared<const config::KubeconfigTempFile>(path);
    int failure = 0;
    // write may accept only part of the text: if it takes 4096 of 5000 bytes, the loop goes on
    // with the remaining 904. An interrupted call is repeated with the same text.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed after a failed write as well, so the descriptor does not leak. close can itself
    // report a write error, but an earlier failure is kept because it is the cause.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    // `file` removes the partly written file when it goes.
    if (failure != 0) return util::fail("Failed to write " + path.string() + ": " + std::strerror(failure));
    return file;
}

// Follows the context to its cluster and that cluster's server, with a message of its own for each
// missing link. Nothing is read from `path`; it is only stored in the record, so the caller must
// pass the file the document came from.
std::expected<config::KubernetesCluster, FetchKubeconfigError> cluster_record_from_kubeconfig(
    const Kubeconfig& document, std::string_view name, const fs::path& path) {
    auto invalid = [](std::string text) {
        return std::unexpected(FetchKubeconfigError::cluster(models::ClusterError::invalid_kubeconfig(std::move(text))));
    };
    const std::string context_name(name);
    const models::NamedContext* context = models::find_context(document, name);
    if (context == nullptr) return invalid("context '" + context_name + "' not found");
    if (!context->context) return invalid("context '" + context_name + "' has no context details");
    // A context that names no cluster is looked up under the empty name, which normally ends in
    // "cluster '' not found".
    const std::string cluster_name = context->context->cluster.value_or("");
    const models::NamedCluster* cluster = models::find_cluster(document, cluster_name);
    if (cluster == nullptr) return invalid("cluster '" + cluster_name + "' not found");
    if (!cluster->cluster) return invalid("cluster '" + cluster_name + "' has no cluster details");
    if (!cluster->cluster->server) return invalid("cluster '" + cluster_name + "' has no server URL");
    // No temporary-file handle here: a record of the operator's file must not delete that file
    // when released. save_to_temp_file adds the handle itself.
    return config::KubernetesCluster{context_name, *cluster->cluster->server,
                                     config::KubeconfigFile{path, context_name, nullptr}};
}

std::expected<config::KubernetesCluster, FetchKubeconfigError> fetch_kubeconfig(
    context::InstallContext& context, const context::NodeCredentials& node, bool merge,
    const std::optional<std::string>& context_name_override, const FetchOptions& options) {
    QV_INFO("Fetching kubeconfig from {}@{}...", node.ssh_user, node.hostname);

    auto output = read_remote_kubeconfig(context, node, options.time_limit);
    if (!output) return io_failure(std::move(output).error());
    // Wipes the fetched credentials on every return from here on. It is declared after `output`
    // and so destroyed before it, while the reference is still valid.
    struct WipeOutput {
        ssh::CommandOutput& o;
        ~WipeOutput() { util::wipe(o.stdout_bytes); }
    } wipe_output{*output};
    // A command that ended without an exit status counts as failed too. The message quotes stderr
    // only, as stdout may already hold credentials.
    if (!output->exit_status || *output->exit_status != 0) {
        return io_failure("Failed to fetch kubeconfig from remote node. Exit code: " +
                          ssh::debug_exit_code(output->exit_status) + "\nstderr: " +
                          util::to_utf8_lossy(output->stderr_bytes));
    }
    if (!util::is_valid_utf8(output->stdout_bytes)) return io_failure("stream did not contain valid UTF-8");

    auto parsed = models::parse_kubeconfig(output->stdout_bytes);
    if (!parsed) return std::unexpected(FetchKubeconfigError::yaml(std::move(parsed).error()));
    Kubeconfig fetched = std::move(*parsed);
    // The node is not the operator's: its file must not make the installer run a program,
    // skip the server-certificate check or read local files.
    if (auto safe = models::check_fetched_kubeconfig(output->stdout_bytes); !safe)
        return std::unexpected(FetchKubeconfigError::cluster(safe.error()));

    // Comes before the merge, whose search for an identical context would otherwise compare a
    // loopback server with the node address stored by an earlier fetch.
    rewrite_local_server(fetched.clusters, node.hostname);
    // Needed even when an override is given, because it tells which of the fetched contexts to
    // rename.
    if (!fetched.current_context) return std::unexpected(FetchKubeconfigError::missing_current_context());
    // A copy, because `fetched` is moved into the calls below and a reference into it would not
    // keep its text.
    const std::string fetched_context = *fetched.current_context;
    const std::string name = choose_context_name(fetched_context, context_name_override);

    if (!merge) return save_to_temp_file(std::move(fetched), fetched_context, name);
    return merge_into_operator_file(std::move(fetched), fetched_context, name, options);
}

}  // namespace installer_commons::executors::tasks::kubeconfig::executors
