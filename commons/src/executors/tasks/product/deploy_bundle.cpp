// deploy_bundle: one module of the catalogue onto the cluster of the run state.
#include <future>
#include <set>
#include <unordered_map>

#include "config/overrides.h"
#include "config/registry_credentials.h"
#include "context/install_context.h"
#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/product/bundle_deployer.h"
#include "executors/tasks/product/bundles.h"
#include "executors/tasks/product/models/helm_client.h"
#include "executors/tasks/product/models/operator.h"
#include "executors/tasks/product/namespace_label.h"
#include "executors/tasks/product/secret_provider/apply_provider_secret.h"
#include "executors/tasks/product/secret_provider/secret_provider.h"
#include "executors/tasks/product/value_provider/value_provider.h"
#include "executors/tasks/product/value_provider/value_transforms.h"
#include "util/log.h"
#include "util/threads.h"

QV_LOG_TARGET("installer_commons::executors::tasks::product::bundle_deployer")

namespace installer_commons::executors::tasks::product {
namespace {

using models::HelmClient;
using models::HelmRepo;
using nlohmann::json;

util::Error helm_error(const models::HelmError& error) { return error.to_error(); }

// A catalogue text that helm would read as an option is the catalogue's fault: the error names
// the module, so that the operator finds the text to mend.
util::Error helm_error(const models::HelmError& error, const BundleDeployer& module) {
    util::Error e = error.to_error();
    if (error.kind() != models::HelmError::Kind::Refused) return e;
    return std::move(e).context("Module '" + module.name + "' (" + module.id.to_string() +
                                ") has a catalogue text that cannot be passed to helm");
}

using KnownRepositories = std::unordered_map<std::string, HelmRepo>;

// The pointer leads into the chart and is null for uri and local charts, which need no registered
// repository.
const util::Url* repository_url(const Chart& chart) {
    const auto* repo = std::get_if<ChartLocation::Repository>(&chart.location.value);
    return repo ? &repo->url : nullptr;
}

// Step 3: every repository the module's charts need is registered with helm.
util::Result<KnownRepositories> ensure_repositories(const HelmClient& client, const BundleDeployer& module) {
    auto listed = models::list_repositories(client);
    if (!listed) return util::fail(helm_error(listed.error()));
    KnownRepositories known;
    // Keyed by the URL text as helm lists it. If two names share a URL, the later one listed is
    // kept.
    for (auto& repo : *listed) known[repo.url] = repo;
    // Collapses charts that share a repository into one entry, so that it is added once, in
    // ascending order of the URL text. The pointers borrow from module.charts, which stays
    // unchanged meanwhile.
    std::map<std::string, const util::Url*> required;
    for (const Chart& chart : module.charts)
        if (const util::Url* url = repository_url(chart)) required.emplace(url->href(), url);
    for (const auto& [text, url] : required) {
        // The comparison is on exact text. A listed URL that differs from href() by as little as a
        // trailing slash counts as another repository and is added again.
        if (known.contains(text)) {
            QV_DEBUG("Repository '{}' already exists", text);
            continue;
        }
        auto name = models::repository_name_for_url(*url);
        if (!name) return util::fail(name.error().context("Failed to ensure all required repositories exist"));
        QV_INFO("Adding Helm repository '{}' from '{}'", *name, text);
        if (auto added = models::add_repository(client, *name, *url); !added)
            return util::fail(
                helm_error(added.error(), module).context("Failed to ensure all required repositories exist"));
        QV_INFO("Successfully added repository '{}' from '{}'", *name, text);
        // Stored under the same href() text that steps 4 and 8 look up; without this entry both
        // would report the new repository as not found.
        known[text] = HelmRepo{*name, text};
    }
    return known;
}

// Step 4: one check per chart, all at once; the first failure in chart order is reported.
util::Status check_chart_versions(const HelmClient& client, const BundleDeployer& module,
                                  const KnownRepositories& known) {
    // Holds one future for each chart in chart order, and the choice of the error to report rests
    // on that order.
    std::vector<std::future<util::Status>> checks;
    for (const Chart& chart : module.charts) {
        const util::Url* url = repository_url(chart);
        if (!url) {
            // A chart without a repository has nothing to check here, but still gets an entry.
            // Deferred means that the trivial function runs inside get() on this thread and starts
            // none.
            checks.push_back(std::async(std::launch::deferred, [] { return util::Status{}; }));
            continue;
        }
        auto found = known.find(url->href());
        if (found == known.end()) {
            std::string text = "Repository '" + url->href() +
                               "' not found in repository list. This should have been added during repository validation.";
            // Stored as a failed check instead of returned at once, so that a failure of an
            // earlier chart still comes first.
            checks.push_back(std::async(std::launch::deferred, [text] { return util::Status(util::fail(text)); }));
            continue;
        }
        const std::string repository = found->second.name;
        QV_INFO("Checking if chart '{}' (version: {}) exists in repository '{}'", chart.name, chart.version, repository);
        const std::string what =
            "Failed to verify if chart '" + chart.name + "' (version: " + chart.version + ") exists in repository '" +
            repository + "'";
        // The client, module and chart are captured by reference and must stay alive until the
        // check ends. The repository name and the message are copied, since they are locals of
        // this loop pass and are gone before the check may finish.
        auto check = util::start_async([&client, &module, &chart, repository, what]() -> util::Status {
            auto exists = models::chart_exists(client, repository, chart.name, chart.version);
            if (exists) return {};
            return util::fail(helm_error(exists.error(), module).context(what));
        });
        // The checks started so far are waited for as `checks` goes.
        if (!check)
            return util::fail(std::move(check).error().context(what).context(
                "Failed to verify all charts exist in their repositories"));
        checks.push_back(std::move(*check));
    }
    std::optional<util::Error> first;
    // Collects each result even after a failure, so that no check is still using the references
    // when the function returns normally. With failures on charts 2 and 3, the error of chart 2 is
    // kept, whichever finished first.
    for (auto& check : checks) {
        auto result = check.get();
        if (!result && !first) first = std::move(result).error();
    }
    if (first) return util::fail(std::move(*first).context("Failed to verify all charts exist in their repositories"));
    return {};
}

// Step 7: the secrets the charts ask their providers for.
util::Status create_chart_secrets(const BundleDeployer& module, context::InstallContext& context) {
    // Decided up front so that a module without secret providers needs neither the cluster entry
    // nor a Kubernetes client.
    bool any = false;
    for (const Chart& chart : module.charts) any = any || !chart.secret_providers.empty();
    if (!any) return {};
    if (!context.state.kubernetes_cluster) return util::fail("Kubernetes cluster not found in context");
    auto client = kubeconfig::models::create_kube_client(*context.state.kubernetes_cluster);
    if (!client) return util::fail(kubeconfig::models::kube_client_error(std::move(client).error()));
    for (const Chart& chart : module.charts) {
        for (const std::string& id : chart.secret_providers) {
            auto found = context.secret_providers.find(id);
            // Found only when the loop reaches this chart, so secrets applied for earlier charts
            // stay on the cluster when this fails.
            if (found == context.secret_providers.end())
                return util::fail("Unknown secret-provider '" + id + "' on chart '" + chart.name + "'");
            // Asked anew for each chart that names the id: two charts with the same provider lead
            // to two calls and two applies.
            auto provided = QV_TRY(found->second->provide(context));
            // (none: this installation needs no such secret)
            if (!provided) {
                QV_INFO("Secret-provider '{}' yielded no secret for chart '{}' \u2014 skipping", id, chart.name);
                continue;
            }
            // Only the data is moved out; the spec is still read by the log line after this.
            QV_TRY_VOID(secret_provider::apply_provider_secret(*client, *provided->spec, std::move(provided->data)));
            QV_INFO("Applied secret '{}/{}' for chart '{}' (provider '{}')", provided->spec->namespace_,
                    provided->spec->name, chart.name, id);
        }
    }
    return {};
}

// Step 8 for one chart: the values (module base, the chart's own, then each provider's).
util::Result<json> chart_values(const BundleDeployer& module, const Chart& chart, const context::InstallContext& context) {
    // A copy, so that what one chart merges in does not reach the module's other charts.
    json values = module.base_values;
    // Later merges win. Base {a: 1, b: {c: 1}}, chart values {b: {d: 2}} and provider values {b:
    // {c: 3}} end as {a: 1, b: {c: 3, d: 2}}. An unquoted null under the chart's values is read as
    // absent and never gets here, where merging a null would clear the base.
    if (chart.values) bundles::merge_json(values, *chart.values);
    for (const ValueProviderRef& ref : chart.value_providers) {
        auto found = context.value_providers.find(ref.id);
        if (found == context.value_providers.end())
            return util::fail("Unknown value-provider '" + ref.id + "' on chart '" + chart.name + "'");
        json provided = QV_TRY(found->second->provide(context));
        // With a transform the provider's values serve only as data for its expressions, and the
        // result takes their place. A transform that is present but empty also goes this way;
        // without one, the provider's values are merged as they are.
        if (ref.transform) {
            auto bound = QV_TRY(value_provider::bind_cel_data(provided));
            provided = QV_TRY(value_provider::apply_value_transforms(*ref.transform, bound, json::object()));
        }
        // Providers merge in the order the chart lists them, so the last one wins where two set
        // the same member.
        bundles::merge_json(values, provided);
    }
    return values;
}

// Deploys in the module's chart order and stops at the first failure, leaving the charts before it
// deployed. On success the result holds one flag for each chart, in the same order.
util::Result<std::vector<bool>> deploy_charts(const HelmClient& client, const BundleDeployer& module,
                                              const KnownRepositories& known, const context::InstallContext& context) {
    std::vector<bool> existed;
    for (const Chart& original : module.charts) {
        // Works on a copy because the module is const. The values are computed from the original,
        // whose own values are still unmerged.
        Chart chart = original;
        // The chart's own namespace goes before the module's, so the request is always built from
        // a chart with a namespace set.
        chart.namespace_ = original.namespace_.value_or(module.namespace_);
        chart.values = QV_TRY(chart_values(module, original, context));
        models::HelmReleaseRequest request = models::helm_release_from_chart(chart);
        if (const util::Url* url = repository_url(chart)) {
            auto found = known.find(url->href());
            if (found == known.end())
                return util::fail("Repository '" + url->href() +
                                  "' not found. This should have been added during repository validation.");
            // From here on the chart is addressed by the name its repository is registered under
            // with helm, which may be one that was there before this run.
            request.repository = found->second.name;
        }
        auto deployed = models::deploy_chart(client, std::move(request));
        if (!deployed)
            return util::fail(helm_error(deployed.error(), module).context("Failed to deploy chart '" + chart.name + "'"));
        existed.push_back(*deployed);
    }
    return existed;
}

}  // namespace

// Repeating this for the same module adds no second id and replaces the recorded resources by the
// current ones.
void record_installed(const BundleDeployer& module, context::State& state) {
    state.installed_modules.insert(module.id);
    state.installed_module_resources[module.id] = module.resources;
}

// Later steps build on earlier ones: version checks need the registered repositories, secrets need
// their namespaces, and the charts come last, once their secrets are applied. Each step returns at
// its first error, and nothing already done is rolled back here.
util::Status deploy_bundle(const BundleDeployer& module, context::InstallContext& context) {
    // Step 1: cluster, client and run state.
    if (!context.state.kubernetes_cluster) return util::fail("Kubernetes cluster not found in context");
    auto client = models::create_helm_client(*context.state.kubernetes_cluster);
    if (!client) return util::fail(helm_error(client.error()));
    // Runs before any deployment, so a module that fails in a later step is still recorded as
    // installed in the run state. A missing cluster or a client that cannot be made returns
    // earlier and leaves the record as it was.
    record_installed(module, context.state);
    auto credentials = config::resolve_registry_credentials(context.config.settings.harbor, config::registry_overrides());
    if (!credentials) return util::fail("Missing Harbor configuration");

    // Step 2: registry login.
    if (credentials->username.empty() && credentials->password.empty()) {
        // Taken only when both parts are empty. If just one of them is set, the login is still
        // tried.
        QV_INFO("Harbor credentials are empty \u2014 using anonymous registry access, skipping login");
    } else if (auto login = models::registry_login(*client, credentials->host, credentials->username, credentials->password);
               !login) {
        // Uses the plain form of helm_error, since host, user name and password come from the
        // configuration and not from the module's catalogue text.
        return util::fail(helm_error(login.error()).context("Failed to login to Harbor OCI registry"));
    }

    // Steps 3 to 8.
    const KnownRepositories known = QV_TRY(ensure_repositories(*client, module));
    // Placed before namespaces, operators and secrets are set up, so a wrong chart version ends
    // the run before any of those are touched.
    QV_TRY_VOID(check_chart_versions(*client, module, known));
    QV_TRY_VOID(ensure_bundle_namespaces(module, context));
    for (const Operator& op : module.operators)
        if (auto installed = models::install_operator(op, context); !installed)
            return util::fail(std::move(installed).error().context("Failed to install operator"));
    if (auto secrets = create_chart_secrets(module, context); !secrets)
        return util::fail(std::move(secrets).error().context("Failed to create chart secrets"));
    // A failure here returns before the counting below: if the third of three charts fails, the
    // two already deployed are not counted in telemetry either.
    const std::vector<bool> existed = QV_TRY(deploy_charts(*client, module, known, context));

    // Step 9: counting.
    for (bool before : existed)
        context.telemetry.count_chart(before);
    return {};
}

}  // namespace installer_commons::executors::tasks::product
