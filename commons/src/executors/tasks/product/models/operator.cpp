/*
 * Installs one operator into the run's cluster, either by applying a manifest with kubectl and
 * waiting for its rollout, or by releasing a Helm chart. `install_operator` refuses catalogue
 * texts that look like options before it chooses, so both paths can put the name and namespace
 * into argument lists. The manifest path resolves and checks its source before it prepares
 * kubectl, and the resulting file must outlive the kubectl run that reads it. The chart path uses
 * one Helm client for listing repositories, adding one and deploying. Failures come back as a
 * status, but a rollout that is not ready only logs a warning.
 */
#include "executors/tasks/product/models/operator.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/product/models/helm_client.h"
#include "util/child_process.h"
#include "util/files.h"
#include "util/http.h"
#include "util/log.h"
#include "util/temp_file.h"
#include "util/text.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::models {

QV_LOG_TARGET("installer_commons::executors::tasks::product::models::operator")

namespace {

// Turns the Helm-typed result of `refuse_option_like` into a plain status that keeps just the
// error's text, so that `QV_TRY_VOID` can return it from functions reporting `util` errors.
util::Status refusal(const HelmResult<void>& checked) {
    if (checked) return {};
    return util::fail(checked.error().text());
}

// ---------------------------------------------------------------------------------------------
// The manifest

std::string sha256_hex(std::string_view bytes) {
    // The buffer has room for the largest digest OpenSSL produces; `size` receives the length
    // really written, 32 bytes for SHA-256, and the loop prints only those, giving 64 digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first, in lower case: byte 0xAF becomes "af". `prepare_manifest` lowers the
        // expected digest to match, because the two are compared as strings.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

// What kubectl is given: the catalogue's own file, or a private copy of checked bytes.
struct Manifest {
    std::string path;
    // Set only when `path` names a private copy, and then it holds that temp file. Keep the
    // Manifest alive for as long as `path` is in use.
    std::optional<util::TempFile> copy;
};

util::Result<std::string> read_local_manifest(const std::string& path) {
    auto bytes = util::read_whole_file(path);
    if (!bytes) return util::fail("Failed to read operator manifest '" + path + "'");
    return std::move(*bytes);
}

// Returns the body unchecked; `prepare_manifest` compares it with the pinned digest before
// anything is stored or applied.
util::Result<std::string> download_manifest(const std::string& url, const OperatorInstallOptions& options) {
    util::http::Request request;
    request.url = url;
    request.timeout = options.download_time_limit;
    request.ca_file = options.ca_file;
    auto response = util::http::perform(request);
    if (!response) return util::fail(response.error().context("Failed to download operator manifest '" + url + "'"));
    // Only 200 counts as success. A 204 or 206 answer is refused as well, since its body would not
    // be the whole manifest.
    if (response->status != 200) {
        return util::fail("Failed to download operator manifest '" + url + "': " + util::http::status_text(response->status));
    }
    return std::move(response->body);
}

// A URL must be https and pinned by its SHA-256; a file is checked when a SHA-256 is given.
// Checked bytes are applied from a private copy, so that what kubectl reads is what was checked.
util::Result<Manifest> prepare_manifest(const Operator& op, const DeploymentMethod::Kubectl& method,
                                        const OperatorInstallOptions& options) {
    const std::string& source = method.kubectl_yaml_path;
    QV_TRY_VOID(refusal(refuse_option_like("manifest path", source)));
    const bool url = util::starts_with_ascii_ci(source, "https://") || util::starts_with_ascii_ci(source, "http://");
    if (url && !util::starts_with_ascii_ci(source, "https://"))
        return util::fail("Refusing operator manifest '" + source + "' of operator '" + op.name + "': only https URLs are downloaded");
    if (url && !method.kubectl_yaml_sha256) {
        return util::fail("Refusing operator manifest '" + source + "' of operator '" + op.name +
                          "': a manifest URL needs its SHA-256 in `kubectl_yaml_sha256`");
    }
    // Without a digest only a file gets this far, as a URL was refused above. The file is not
    // opened here, so a missing one first shows up as a failed kubectl apply.
    if (!method.kubectl_yaml_sha256) return Manifest{source, std::nullopt};

    std::string expected = *method.kubectl_yaml_sha256;
    // Length and digits are checked before any download or read, so a malformed digest is reported
    // as such and not as a mismatch. A-F are lowered in place on the copy, so a digest written
    // "AB12..." is compared as "ab12...".
    bool hex = expected.size() == 64;
    for (char& c : expected) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
    }
    if (!hex) {
        return util::fail("Invalid `kubectl_yaml_sha256` of operator '" + op.name +
                          "': expected 64 hexadecimal digits");
    }
    if (url) QV_INFO("Downloading operator manifest: {}", source);
    auto bytes = url ? download_manifest(source, options) : read_local_manifest(source);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string actual = sha256_hex(*bytes);
    if (actual != expected) {
        return util::fail("Operator manifest '" + source + "' does not match its SHA-256: expected " + expected +
                          ", got " + actual);
    }
    auto copy = util::TempFile::create(".tmp", ".yaml");
    if (!copy) return util::fail(copy.error().context("Failed to store operator manifest '" + source + "'"));
    if (auto written = copy->write(*bytes); !written)
        return util::fail(written.error().context("Failed to store operator manifest '" + source + "'"));
    // Taken before `*copy` is moved into the Manifest, because a moved-from temp file can no
    // longer be relied on for its path.
    std::string path = copy->path().string();
    return Manifest{std::move(path), std::move(*copy)};
}

// ---------------------------------------------------------------------------------------------
// kubectl

struct Kubectl {
    // The command carries only the path and context name as text, so keep this handle until the
    // child has ended.
    kubeconfig::models::KubeconfigHandle kubeconfig;
    std::string program;
};

// The kubeconfig is resolved before the PATH lookup, so a cluster problem is reported ahead of a
// missing kubectl.
util::Result<Kubectl> prepare_kubectl(const config::KubernetesCluster& cluster) {
    auto handle = kubeconfig::models::kubeconfig_for_cluster(cluster);
    if (!handle) return std::unexpected(handle.error());
    auto program = find_executable("kubectl");
    if (!program) return util::fail("kubectl binary not found in PATH");
    return Kubectl{std::move(*handle), program->string()};
}

// KUBECONFIG and `--context` point the child at this cluster, whatever current context the user
// has set. The global option comes first: {"apply", "-f", "x.yaml"} becomes `--context <name>
// apply -f x.yaml`.
util::ChildCommand kubectl_command(const Kubectl& kubectl, std::vector<std::string> args) {
    util::ChildCommand command;
    command.program = kubectl.program;
    command.env.emplace_back("KUBECONFIG", kubectl.kubeconfig.path.string());
    command.args = {"--context", kubectl.kubeconfig.context};
    for (auto& a : args) command.args.push_back(std::move(a));
    return command;
}

util::Status install_from_manifest(const Operator& op, const DeploymentMethod::Kubectl& method,
                                   const config::KubernetesCluster& cluster, const OperatorInstallOptions& options) {
    // Lives to the end of the function, so a private copy is still there when kubectl opens it.
    const Manifest manifest = QV_TRY(prepare_manifest(op, method, options));
    {
        // Scoped to the apply: this kubeconfig handle is gone before the rollout wait, which
        // prepares its own.
        const Kubectl kubectl = QV_TRY(prepare_kubectl(cluster));
        QV_INFO("Applying operator manifest via kubectl: {}", method.kubectl_yaml_path);
        const auto run = util::run_child(kubectl_command(kubectl, {"apply", "--server-side", "-f", manifest.path}));
        if (!run) return util::fail(util::Error("Failed to execute kubectl apply", util::Error(run.error().system_text)));
        // kubectl's output may hold bytes that are not UTF-8; the lossy conversion keeps the
        // message valid text.
        if (!run->success()) return util::fail("kubectl apply failed: " + util::to_utf8_lossy(run->stderr_bytes));
        QV_INFO("Successfully applied operator manifest via kubectl");
    }

    const Kubectl kubectl = QV_TRY(prepare_kubectl(cluster));
    QV_INFO("Waiting for deployment '{}' to be ready in namespace '{}'...", op.name, op.namespace_);
    // The deployment is looked up by the operator's own name: for an operator "foo" kubectl
    // watches "deployment/foo" in its namespace. A manifest that names its deployment differently
    // ends in the warning below, not in an error.
    auto command = kubectl_command(kubectl, {"rollout", "status", "-w", "deployment/" + op.name, "--namespace=" + op.namespace_});
    command.time_limit = options.rollout_time_limit;
    const auto run = util::run_child(command);
    // Must be tested before the general `!run` case, which would turn a slow rollout into a failed
    // install.
    if (!run && run.error().kind == util::ChildError::Kind::TimedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.rollout_time_limit).count();
        QV_WARN("Deployment '{}' rollout status check failed: not ready after {} seconds", op.name, seconds);
        return {};
    }
    if (!run) {
        return util::fail(util::Error("Failed to execute kubectl rollout status", util::Error(run.error().system_text)));
    }
    // kubectl ran but reported failure. The manifest is already applied at this point, so the
    // operator still counts as installed.
    if (!run->success()) {
        QV_WARN("Deployment '{}' rollout status check failed: {}", op.name, util::to_utf8_lossy(run->stderr_bytes));
        return {};
    }
    QV_INFO("Deployment '{}' is ready in namespace '{}'", op.name, op.namespace_);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Helm chart

util::Status install_from_chart(const Operator& op, const ChartLocation& location, const config::KubernetesCluster& cluster) {
    const auto helm_error = [](const HelmError& e) { return util::fail(e.to_error()); };
    auto client = create_helm_client(cluster);
    if (!client) return helm_error(client.error());
    auto repos = list_repositories(*client);
    if (!repos) return helm_error(repos.error());
    // Keyed by URL, because what matters is whether helm already has the address, under whatever
    // local name.
    std::unordered_map<std::string, HelmRepo> known;
    for (auto& repo : *repos) known.insert_or_assign(repo.url, repo);

    if (const auto* repository = std::get_if<ChartLocation::Repository>(&location.value);
        repository && !known.contains(repository->url.href())) {
        auto name = repository_name_for_url(repository->url);
        if (!name) return std::unexpected(name.error());
        QV_INFO("Adding Helm repository '{}' from '{}'", *name, repository->url.href());
        if (auto added = add_repository(*client, *name, repository->url); !added) return helm_error(added.error());
        known.insert_or_assign(repository->url.href(), HelmRepo{*name, repository->url.href()});
    }

    Chart chart;
    // The operator's name doubles as the chart's name, so that `helm_release_from_chart` can treat
    // the operator like a module's chart. Fields not set here keep the defaults of `Chart`.
    chart.name = op.name;
    chart.version = op.version;
    chart.values = op.values;
    chart.namespace_ = op.namespace_;
    chart.location = location;
    if (auto deployed = deploy_chart(*client, helm_release_from_chart(chart)); !deployed)
        return helm_error(deployed.error());
    return {};
}

}  // namespace

util::Status install_operator(const Operator& op, const context::InstallContext& context,
                              const OperatorInstallOptions& options) {
    if (!context.state.kubernetes_cluster) return util::fail("Kubernetes cluster not found in context");
    const auto& cluster = *context.state.kubernetes_cluster;
    // Catalogue texts that reach kubectl or helm as arguments.
    QV_TRY_VOID(refusal(refuse_option_like("operator name", op.name)));
    QV_TRY_VOID(refusal(refuse_option_like("operator namespace", op.namespace_)));
    if (const auto* kubectl = std::get_if<DeploymentMethod::Kubectl>(&op.deployment_method.value))
        return install_from_manifest(op, *kubectl, cluster, options);
    // Checked only on the Helm path, since the kubectl path never uses the version.
    QV_TRY_VOID(refusal(refuse_option_like("operator version", op.version)));
    // The variant has two alternatives and Kubectl was handled above, so this `get` finds Helm.
    return install_from_chart(op, std::get<DeploymentMethod::Helm>(op.deployment_method.value).location, cluster);
}

}  // namespace installer_commons::executors::tasks::product::models
