/*
 * Drives the helm command line: it finds the binary, logs into registries, manages repositories,
 * and installs, upgrades and lists releases. A client from create_helm_client carries the binary,
 * kubeconfig and context, and helm_command puts these into each run. Failures come back as
 * HelmError values, with helm's own error output placed behind a prefix that names the step.
 * Catalogue texts pass refuse_option_like before they reach an argument list, so that helm does
 * not read them as options. deploy_chart joins most of the pieces: check, write values, query the
 * release, then skip, install or upgrade.
 */
#include "executors/tasks/product/models/helm_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>

#include "util/child_process.h"
#include "util/temp_file.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/threads.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::models {

QV_LOG_TARGET("installer_commons::executors::tasks::product::models::helm_client")

HelmError helm_parse_error(std::string_view reason, std::optional<JsonPosition> position) {
    std::string text(reason);
    if (position) text += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
    return HelmError(HelmError::Kind::Parse, std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Finding helm

std::optional<std::filesystem::path> find_executable(std::string_view name) { return util::find_executable(name); }

HelmResult<HelmClient> create_helm_client(const config::KubernetesCluster& cluster) {
    // The kubeconfig is settled before helm is looked for, so when both are missing the kubeconfig
    // error is the one reported.
    auto handle = kubeconfig::models::kubeconfig_for_cluster(cluster);
    if (!handle) return std::unexpected(HelmError(HelmError::Kind::Other, handle.error().display()));
    const auto helm = find_executable("helm");
    if (!helm) return std::unexpected(HelmError(HelmError::Kind::NotFound, "Helm binary not found in PATH"));
    HelmClient client;
    client.helm_path = util::to_utf8_lossy(helm->string());
    // The path and context are copied out before the handle is moved into the client. The client
    // keeps the handle, so the kubeconfig it stands for is held as long as the client is.
    client.kubeconfig_path = util::to_utf8_lossy(handle->path.string());
    client.context = handle->context;
    client.kubeconfig = std::move(*handle);
    QV_DEBUG("Using kubeconfig: {} with context: {}", client.kubeconfig_path, client.context);
    return client;
}

// ---------------------------------------------------------------------------------------------
// Running helm

namespace {

// helm for the client: KUBECONFIG, then "--kube-context" and the context before `args`.
util::ChildCommand helm_command(const HelmClient& client, std::vector<std::string> args) {
    util::ChildCommand command;
    command.program = client.helm_path;
    command.env.emplace_back("KUBECONFIG", client.kubeconfig_path);
    // The context is named explicitly, so the run does not depend on which context the kubeconfig
    // marks as current.
    command.args = {"--kube-context", client.context};
    for (auto& a : args) command.args.push_back(std::move(a));
    return command;
}

std::string execution_failure(const util::ChildError& error) {
    return "Failed to execute helm command: " + error.system_text;
}

// The inner text of a run that did not succeed: helm's standard error, or why it could not run.
using RunOutcome = std::expected<util::ChildOutput, util::ChildError>;

std::optional<std::string> failure_text(const RunOutcome& run) {
    if (!run) return execution_failure(run.error());
    // A run that fails without writing to standard error yields an empty text, not nullopt, so
    // callers still see a failure.
    if (!run->success()) return util::to_utf8_lossy(run->stderr_bytes);
    return std::nullopt;
}

RunOutcome run_logged(const HelmClient& client, const util::ChildCommand& command) {
    QV_DEBUG("Executing: {} with args", client.helm_path);
    return util::run_child(command);
}

HelmError command_failed(std::string text) { return HelmError(HelmError::Kind::CommandFailed, std::move(text)); }

}  // namespace

// Returns standard output, or the bare failure text as CommandFailed; callers add the prefix that
// says what was attempted. No time limit is set here, so steps that need one build their command
// themselves, as registry_login does.
HelmResult<std::string> run_helm(const HelmClient& client, const std::vector<std::string>& args) {
    const auto run = run_logged(client, helm_command(client, args));
    if (auto failure = failure_text(run)) return std::unexpected(command_failed(std::move(*failure)));
    return util::to_utf8_lossy(run->stdout_bytes);
}

HelmResult<void> refuse_option_like(std::string_view what, std::string_view value) {
    // Tests the first character and nothing else: "my-chart" and an empty text pass, "-f" is
    // refused.
    if (!value.starts_with('-')) return {};
    return std::unexpected(HelmError(HelmError::Kind::Refused, "Refusing " + std::string(what) + " '" + std::string(value) +
                                                                 "': a value starting with '-' would be read as an option"));
}

// ---------------------------------------------------------------------------------------------
// Registry login, repositories and chart checks

HelmResult<void> registry_login(const HelmClient& client, std::string_view host, std::string_view username,
                                const util::SecretString& password, std::chrono::milliseconds time_limit) {
    QV_INFO("Logging into OCI registry: {}", host);
    const std::string prefix = "Failed to login to OCI registry '" + std::string(host) + "'";
    // The host and the user name come from the installer's settings; pflag reads the value of
    // an option whatever it starts with, but the host is a positional argument.
    if (auto refused = refuse_option_like("registry host", host); !refused)
        return std::unexpected(command_failed(prefix + ": " + refused.error().text()));
    auto command = helm_command(client, {"registry", "login", std::string(host), "--username", std::string(username),
                                         "--password-stdin"});
    // The password goes through standard input because command-line arguments can be seen in the
    // process list.
    command.input = password;
    command.time_limit = time_limit;
    const auto run = run_logged(client, command);
    // A timeout is picked out before failure_text, which would describe it as a failure to execute
    // helm. The seconds are rounded down, so a limit of 1500 ms is reported as 1.
    if (!run && run.error().kind == util::ChildError::Kind::TimedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
        return std::unexpected(command_failed(prefix + " after " + std::to_string(seconds) + " seconds"));
    }
    if (auto failure = failure_text(run)) return std::unexpected(command_failed(prefix + ": " + *failure));
    QV_INFO("✓ Successfully logged into OCI registry: {}", host);
    return {};
}

HelmResult<std::vector<HelmRepo>> list_repositories(const HelmClient& client) {
    QV_DEBUG("Listing Helm repositories");
    auto output = run_helm(client, {"repo", "list", "--output", "json"});
    if (!output) return std::unexpected(command_failed("Failed to list Helm repositories: " + output.error().text()));
    auto repos = read_helm_repos(*output);
    // A reading error is passed on as it is, with its own kind, while a failed run above gets the
    // prefix of this step.
    if (!repos) return std::unexpected(repos.error());
    QV_DEBUG("Found {} Helm repository(ies)", repos->size());
    return repos;
}

HelmResult<void> add_repository(const HelmClient& client, std::string_view name, const util::Url& url) {
    QV_TRY_VOID(refuse_option_like("repository name", name));
    const std::string n(name);
    if (auto added = run_helm(client, {"repo", "add", n, url.href()}); !added) {
        return std::unexpected(command_failed("Failed to add Helm repository '" + n + "' from '" + url.href() +
                                              "': " + added.error().text()));
    }
    // Refreshes the chart indexes of the configured repositories, not just the new one. If this
    // fails the function reports an error although the repository has already been added, so a
    // caller that tries again will repeat the add.
    const auto update = run_logged(client, helm_command(client, {"repo", "update"}));
    if (auto failure = failure_text(update))
        return std::unexpected(command_failed("Failed to update Helm repositories: " + *failure));
    QV_INFO("Successfully added Helm repository '{}' from '{}'", n, url.href());
    return {};
}

HelmResult<void> chart_exists(const HelmClient& client, std::string_view repository, std::string_view chart,
                              const std::optional<std::string>& version) {
    const std::string reference = std::string(repository) + "/" + std::string(chart);
    // The repository name begins the reference, so checking it also covers the reference as a
    // whole.
    QV_TRY_VOID(refuse_option_like("repository name", repository));
    if (version) QV_TRY_VOID(refuse_option_like("chart version", *version));
    std::vector<std::string> args{"show", "chart", reference};
    if (version) {
        args.emplace_back("--version");
        args.push_back(*version);
    }
    // The chart counts as existing when helm can show it. An error therefore does not prove that
    // the chart is absent: a failed connection ends here as well.
    if (auto shown = run_helm(client, args); !shown) {
        return std::unexpected(command_failed("Failed to check if chart '" + reference + "' exists in repository '" +
                                              std::string(repository) + "': " + shown.error().text()));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Chart releases

util::Result<std::string> repository_name_for_url(const util::Url& url) {
    // The name is built from the host alone, so two URLs on the same host but with different paths
    // get the same name. A host "Charts.Local" becomes "charts-local".
    if (!url.host() || url.host()->empty()) return util::fail("Invalid repository URL: missing host in " + url.href());
    std::string name = *url.host();
    for (char& c : name) {
        if (c == '.' || c == ':') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

HelmReleaseRequest helm_release_from_chart(const Chart& chart) {
    HelmReleaseRequest request;
    request.location = chart.location;
    request.name = chart.name;
    // A chart carries no link to its module, so the module's namespace cannot be used here; a
    // caller that wants it must set it on the chart or the request.
    request.namespace_ = chart.namespace_.value_or("default");
    // An empty timeout is treated like a missing one, since it would otherwise reach helm as an
    // empty option value.
    request.timeout = chart.timeout && !chart.timeout->empty() ? *chart.timeout : std::string(default_release_timeout);
    request.version = chart.version;
    // Missing values become JSON null, not an empty object, and json_values_equal tells the two
    // apart.
    request.values = chart.values.value_or(nlohmann::json());
    return request;
}

// A URI or a local path is handed over unchanged; a repository chart becomes
// "<repository>/<chart>". A repository name set in the request wins over the one derived from the
// URL, and it must match the name under which the repository was added.
HelmResult<std::string> chart_reference(const HelmReleaseRequest& request) {
    if (const auto* uri = std::get_if<ChartLocation::Uri>(&request.location.value)) return uri->url.href();
    if (const auto* local = std::get_if<ChartLocation::Local>(&request.location.value)) return local->path;
    const auto& repository = std::get<ChartLocation::Repository>(request.location.value);
    std::string name;
    if (request.repository) {
        name = *request.repository;
    } else {
        auto derived = repository_name_for_url(repository.url);
        if (!derived) return std::unexpected(HelmError(HelmError::Kind::Other, derived.error().message()));
        name = std::move(*derived);
    }
    return name + "/" + request.name;
}

HelmResult<std::vector<std::string>> install_arguments(const HelmReleaseRequest& request, std::string_view command,
                                                       std::string_view release_name) {
    // The checks come before the list is built, and deploy_chart relies on this: it calls the
    // function once just for the checks. Values files and the timeout are passed on unchecked.
    QV_TRY_VOID(refuse_option_like("release name", release_name));
    auto chart = QV_TRY(chart_reference(request));
    QV_TRY_VOID(refuse_option_like("chart reference", chart));
    QV_TRY_VOID(refuse_option_like("namespace", request.namespace_));
    if (request.version) QV_TRY_VOID(refuse_option_like("chart version", *request.version));
    std::vector<std::string> args{std::string(command), std::string(release_name), std::move(chart), "--namespace",
                                  request.namespace_};
    if (request.create_namespace) args.emplace_back("--create-namespace");
    if (request.version) {
        args.emplace_back("--version");
        args.push_back(*request.version);
    }
    // When files set the same key, helm lets the later one win, so the order of values_files
    // matters.
    for (const auto& file : request.values_files) {
        args.emplace_back("--values");
        args.push_back(file);
    }
    // The timeout goes with waiting: a request that does not wait drops its timeout without
    // notice.
    if (request.wait) {
        args.emplace_back("--wait");
        args.emplace_back("--timeout");
        args.push_back(request.timeout);
    }
    return args;
}

HelmResult<void> build_chart_dependencies(const HelmClient& client, const std::string& chart_path) {
    QV_INFO("Building dependencies for local chart at '{}'", chart_path);
    QV_TRY_VOID(refuse_option_like("chart path", chart_path));
    // With a lock file, `helm dependency build` fetches the versions locked there and fails when
    // the lock no longer matches Chart.yaml. Without one it resolves the dependencies afresh, as
    // `dependency update` does. The chart directory is changed by this step.
    const auto lock = std::filesystem::path(chart_path) / "Chart.lock";
    std::error_code ec;
    // The overload with an error code does not throw. If the check itself fails it returns false,
    // and the work goes on to helm, which reports its own error.
    if (std::filesystem::exists(lock, ec)) {
        QV_DEBUG("Removing stale Chart.lock at '{}'", lock.string());
        if (::unlink(lock.c_str()) != 0) {
            return std::unexpected(command_failed("Failed to remove Chart.lock at '" + lock.string() +
                                                  "': " + std::strerror(errno)));
        }
    }
    const auto run = run_logged(client, helm_command(client, {"dependency", "build", chart_path}));
    if (auto failure = failure_text(run)) {
        return std::unexpected(
            command_failed("Failed to build dependencies for chart at '" + chart_path + "': " + *failure));
    }
    QV_INFO("Successfully built dependencies for chart at '{}'", chart_path);
    return {};
}

// Compares more strictly than the library's ==, which converts between number types. There 1
// equals 1.0, and -1 equals the largest unsigned 64-bit value; here both pairs differ. Containers
// are walked by this function so that the rule also holds for nested numbers.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using T = nlohmann::json::value_t;
    // Integers by sign: helm reads 1 as unsigned, a value built here may hold it signed.
    const auto number_class = [](const nlohmann::json& v) {
        // Class 2 is floating point, 1 a negative integer, 0 an integer of zero or more. A signed
        // 1 and an unsigned 1 both fall into class 0 and are then compared as unsigned.
        if (v.is_number_float()) return 2;
        if (v.is_number_unsigned()) return 0;
        return v.get<std::int64_t>() < 0 ? 1 : 0;
    };
    if (a.is_number() && b.is_number()) {
        const int ca = number_class(a), cb = number_class(b);
        if (ca != cb) return false;
        if (ca == 2) return a.get<double>() == b.get<double>();
        if (ca == 1) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_values_equal(a[i], b[i])) return false;
            return true;
        }
        case T::object: {
            // Keys are unique, so with equal sizes it is enough to find each key of `a` in `b`.
            // The order of the keys does not matter.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto other = b.find(it.key());
                if (other == b.end() || !json_values_equal(*it, *other)) return false;
            }
            return true;
        }
        // Strings, booleans and null hold no nested numbers, so the library's comparison will do.
        default: return a == b;
    }
}

namespace {

// The release as helm reports it, or none when it is absent or its state cannot be read.
struct ReleaseState {
    // The values that were supplied to the release, without the chart's defaults, since `helm get
    // values` is run without --all. That makes them comparable with the values of a request.
    nlohmann::json values;
    ReleaseMetadata metadata;
};

// Nothing when the release is absent or its state cannot be read; an error when the queries
// could not be run.
HelmResult<std::optional<ReleaseState>> query_release(const HelmClient& client, const HelmReleaseRequest& request) {
    const auto query = [&](const char* what) {
        return run_helm(client, {"get", what, request.name, "--namespace", request.namespace_, "--output", "json"});
    };
    // Both queries run at once; each waits for its own helm.
    auto values_run = util::start_async([&] { return query("values"); });
    if (!values_run)
        return std::unexpected(HelmError(HelmError::Kind::Other, "Failed to query release '" + request.name +
                                                                     "': " + values_run.error().chain()));
    auto metadata_output = query("metadata");
    auto values_output = values_run->get();

    std::optional<nlohmann::json> values;
    if (values_output) {
        try {
            values = nlohmann::json::parse(*values_output);
            // Output that is not JSON leaves `values` empty, and the test below then treats the
            // state as unreadable.
            QV_DEBUG("Retrieved values for release '{}' in namespace '{}'", request.name, request.namespace_);
        } catch (const nlohmann::json::exception&) {
        }
    }
    // A query that fails, values that do not parse and metadata that cannot be read all end as
    // none. deploy_chart then takes the install path.
    if (!values || !metadata_output) return std::nullopt;
    auto metadata = read_release_metadata(*metadata_output);
    if (!metadata) return std::nullopt;
    return ReleaseState{std::move(*values), std::move(*metadata)};
}

HelmResult<void> build_local_dependencies(const HelmClient& client, const HelmReleaseRequest& request) {
    // Charts from a URI or a repository arrive packaged with their dependencies, so there is
    // nothing to build for them.
    if (!std::holds_alternative<ChartLocation::Local>(request.location.value)) return {};
    const auto path = QV_TRY(chart_reference(request));
    return build_chart_dependencies(client, path);
}

}  // namespace

// Returns true when the release was already there, whether it was upgraded or left alone, and
// false after a fresh install. The request is taken by value because the path of the values file
// is added to it; `name` and `ns` refer to this copy.
HelmResult<bool> deploy_chart(const HelmClient& client, HelmReleaseRequest request) {
    const std::string& name = request.name;
    const std::string& ns = request.namespace_;
    // Every catalogue text that reaches helm is checked before anything is written or run.
    QV_TRY_VOID(install_arguments(request, "install", name));

    // Must stay in scope until helm has run, because the command gets the path of this file and
    // not its content.
    auto file = util::TempFile::create(".tmp");
    if (!file) return std::unexpected(HelmError(HelmError::Kind::Other, file.error().message()));
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8.
        text = request.values.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(helm_parse_error(e.what(), std::nullopt));
    }
    auto written = file->write(text);
    // The text may hold secrets, so it is wiped before the result of the write is looked at; both
    // outcomes are covered that way.
    util::wipe(text);
    if (!written) return std::unexpected(helm_parse_error(written.error().message(), std::nullopt));
    // Added last, so these values win over files the request already names.
    request.values_files.push_back(file->path().string());

    const auto current = QV_TRY(query_release(client, request));
    bool existed = false;
    if (!current) {
        QV_INFO("Installing new release '{}' in namespace '{}'", name, ns);
    } else {
        const std::string wanted_version = request.version.value_or("");
        // Skipping needs status, version and values to agree. A release with the same version and
        // values but status "failed" is upgraded. A request without a version looks for an empty
        // one, so a release whose metadata names a version is upgraded too.
        if (current->metadata.status == "deployed" && current->metadata.version == wanted_version &&
            json_values_equal(current->values, request.values)) {
            QV_INFO("Release '{}' already deployed at version '{}' with identical values in namespace '{}', skipping",
                    name, wanted_version, ns);
            return true;
        }
        QV_INFO("Release '{}' already exists in namespace '{}', upgrading...", name, ns);
        existed = true;
    }

    // Comes after the skip, so a release that is up to date leaves the local chart directory
    // untouched, and before the run, because helm needs the dependencies in place.
    QV_TRY_VOID(build_local_dependencies(client, request));
    auto args = QV_TRY(install_arguments(request, existed ? "upgrade" : "install", name));
    if (existed) {
        // Lets the upgrade succeed even if the release has been removed since it was queried.
        args.emplace_back("--install");
        // Starts again from the chart's defaults, so a key that was dropped from the request does
        // not survive from the previous release.
        args.emplace_back("--reset-values");
    }
    if (auto run = run_helm(client, args); !run) {
        return std::unexpected(command_failed(std::string(existed ? "Failed to upgrade" : "Failed to install") +
                                              " Helm chart '" + name + "': " + run.error().text()));
    }
    if (existed) QV_INFO("Successfully upgraded Helm chart '{}' in namespace '{}'", name, ns);
    else QV_INFO("Successfully installed Helm chart '{}' in namespace '{}'", name, ns);
    return existed;
}

// ---------------------------------------------------------------------------------------------
// Listing

HelmResult<context::DeployedCharts> list_deployed_charts(const HelmClient& client, std::chrono::milliseconds time_limit) {
    QV_DEBUG("Listing deployed Helm charts across all namespaces");
    // Only releases with status "deployed" are asked for, so failed or pending ones are missing
    // from the set. At most 1000 are returned; --max is given because helm's own default limit is
    // lower.
    auto command = helm_command(client, {"list", "--all-namespaces", "--deployed", "--max", "1000", "--output", "json"});
    command.time_limit = time_limit;
    QV_DEBUG("Executing: {} with args", client.helm_path);

    const auto failed = [](std::string inner) {
        return std::unexpected(HelmError(HelmError::Kind::CommandFailed, "Failed to list deployed Helm charts: " + inner));
    };
    auto run = util::run_child(command);
    if (!run) {
        // As in registry_login, a timeout gets its own wording with the limit in whole seconds,
        // and other failures to start helm go through `failed`.
        if (run.error().kind == util::ChildError::Kind::TimedOut) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
            return std::unexpected(HelmError(HelmError::Kind::CommandFailed,
                                             "Failed to list deployed Helm charts after " + std::to_string(seconds) +
                                                 " seconds"));
        }
        return failed("Failed to execute helm command: " + run.error().system_text);
    }
    if (!run->success()) return failed(util::to_utf8_lossy(run->stderr_bytes));

    auto entries = read_helm_list(util::to_utf8_lossy(run->stdout_bytes));
    if (!entries) return std::unexpected(entries.error());
    context::DeployedCharts set;
    // Entries are moved into a set, so equal ones merge and the count logged below may be smaller
    // than the number of entries read.
    for (auto& e : *entries) set.insert(std::move(e));
    QV_DEBUG("Found {} deployed Helm chart(s)", set.size());
    return set;
}

}  // namespace installer_commons::executors::tasks::product::models
