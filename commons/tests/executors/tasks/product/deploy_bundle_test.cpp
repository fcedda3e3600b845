/*
 * Runs deploy_bundle from end to end against a fake command line and a local Kubernetes API
 * server, then checks what reached each of them. The fixture points the environment and the
 * install context at those fakes, and every deploy in a test shares them, so releases, recorded
 * runs and requests pile up from one call to the next. Tests turn catalogue text into a
 * BundleDeployer, deploy it, and look at releases, API objects, telemetry or the chain of errors.
 * An error chain runs from the failed step, through the chart or namespace concerned, to the
 * innermost reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/install_context.h"
#include "executors/tasks/product/bundle_deployer.h"
#include "executors/tasks/product/bundles.h"
#include "executors/tasks/product/namespace_label.h"
#include "executors/tasks/product/secret_provider/secret_provider.h"
#include "executors/tasks/product/value_provider/value_provider.h"
#include "support/catalogue_fixture.h"
#include "support/env_guard.h"
#include "support/fake_cli.h"
#include "support/kube_api_server.h"
#include "support/temp_dir.h"
#include "util/threads.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using nlohmann::json;

namespace {

// One module in namespace "b": a repository chart in "a" already released with the same
// values, a second chart of the same repository, deployed new; no operators, no secrets.
const std::string module_text = qv_test::module_doc(
    "    charts:\n"
    "      - {name: api, version: '1.0.0', repository: 'https://charts.example.test', namespace: a, values: {x: 1}}\n"
    "      - {name: web, version: '2.0.0', repository: 'https://charts.example.test'}\n");

// Holds the fakes and a context wired to them, built afresh for each test. A test that needs a
// failure changes one part, such as the token or the answer to a command, and leaves the rest
// working.
class DeployBundle : public testing::Test {
protected:
    void SetUp() override {
        qv_test::KubeApiServer::Options options;
        // Must equal the token in the cluster entry below, or the namespace step is refused.
        // ANamespaceTheApiRefusesEndsTheModule relies on this by swapping in another token.
        options.token = "t0ken";
        api_ = std::make_unique<qv_test::KubeApiServer>(options);
        // SSL_CERT_FILE names the server's own CA file, so that a TLS client which honours the
        // variable can verify a certificate no system store knows. PATH makes the fake executables
        // the ones that are found.
        env_.set("SSL_CERT_FILE", api_->ca_file().string())
            .set("PATH", cli_.path_value())
            .set("TMPDIR", tmp_.path.string())
            .set("INSTALLER_HARBOR_HOST", "registry.example.test")
            .set("INSTALLER_HARBOR_USERNAME", "")
            .set("INSTALLER_HARBOR_PASSWORD", "");
        context_ = context::new_install_context(config::Config{}, "");
        context_.state.kubernetes_cluster =
            config::KubernetesCluster{"lab", "", config::ServiceAccountToken{api_->url(), util::SecretString("t0ken")}};
        // The fake keys a chart by repository name and chart name. The repository name is the host
        // with its dots turned into dashes, so charts.example.test becomes charts-example-test,
        // the same name the error messages show.
        cli_.add_chart_version("charts-example-test/api", "1.0.0");
        cli_.add_chart_version("charts-example-test/web", "2.0.0");
    }

    // Parses the text anew on each call, so a test gets its own copy but the same id each time;
    // that is why module().id can be looked up after a deploy. The namespace is set by hand here,
    // and a chart with none of its own, such as web, is released into it. The parse is checked
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    BundleDeployer module() {
        auto catalogue = parse_bundle_catalogue(module_text);
        EXPECT_TRUE(catalogue) << catalogue.error().message();
        BundleDeployer m = catalogue->bundles.at(0);
        m.namespace_ = "b";
        return m;
    }

    // Reduces each recorded run to its leading words, stopping at the first long option or
    // absolute path. The arguments show, chart, x/api, --version, 1.0.0 become "show chart x/api".
    // An argument with a single dash does not stop the line.
    std::vector<std::string> helm_commands() const {
        std::vector<std::string> out;
        for (const auto& run : cli_.runs()) {
            std::string line;
            for (const auto& arg : run["argv"]) {
                const std::string a = arg.get<std::string>();
                if (a.starts_with("--") || a.starts_with("/")) break;
                line += (line.empty() ? "" : " ") + a;
            }
            out.push_back(line);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the context goes first, then the environment
    // guard, and only then the server, directory and fake executables that the variables point to.
    // Keep that order when adding a member.
    qv_test::FakeCli cli_;
    qv_test::TempDir tmp_;
    // Held by pointer because the server needs its options, which are not filled in until SetUp.
    std::unique_ptr<qv_test::KubeApiServer> api_;
    qv_test::EnvGuard env_;
    context::InstallContext context_;
};

TEST_F(DeployBundle, AModuleIsDeployedWholeAndCounted) {
    // Same version and same values as the catalogue gives api, which is what makes this release
    // count as already present.
    cli_.add_release("a", "api", "1.0.0", json{{"x", 1}});
    ASSERT_TRUE(deploy_bundle(module(), context_)) ;
    // One repository addition for the two charts, both checked, both namespaces labelled in
    // order, then the releases.
    const auto repos = cli_.repositories();
    ASSERT_EQ(repos.size(), 1u);
    // The catalogue writes the address without a closing slash; the repository is added with one.
    EXPECT_EQ(repos[0]["url"], "https://charts.example.test/");
    std::vector<std::string> labelled;
    // The first 22 characters are the 19 of "/api/v1/namespaces/", a one-letter name, and the
    // first two of the query. A longer namespace name would need a different cut. Comparing the
    // whole list also shows that this deploy sends no other request.
    for (const auto& r : api_->requests()) labelled.push_back(r["path"].get<std::string>().substr(0, 22));
    EXPECT_EQ(labelled, (std::vector<std::string>{"/api/v1/namespaces/a?f", "/api/v1/namespaces/b?f"}));
    EXPECT_NE(cli_.release("b", "web"), nullptr);
    EXPECT_TRUE(context_.state.installed_modules.contains(module().id));
    const auto event = context_.telemetry.snapshot();
    // The deployed count includes the chart that was already there: two charts in the module, one
    // of them present, give 2 and 1.
    EXPECT_EQ(event.charts_deployed, 2u);
    EXPECT_EQ(event.charts_already_present, 1u);
    // Anonymous registry access: no login.
    for (const auto& command : helm_commands()) EXPECT_FALSE(command.starts_with("registry login")) << command;
}

TEST_F(DeployBundle, FailuresCarryTheirStepAndStillRecordTheModule) {
    {
        // A context with no cluster fails before any step begins, so the chain is a single message
        // with no step name in front.
        context::InstallContext bare = context::new_install_context(config::Config{}, "");
        auto result = deploy_bundle(module(), bare);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), "Kubernetes cluster not found in context");
    }
    // The rule matches on the command words, not on a chart, so it applies to the checks of both
    // api and web. The error expected is that of api, the first in the catalogue.
    cli_.behave("show chart", {{"exit", 1}, {"stderr", "Error: chart not found"}});
    auto result = deploy_bundle(module(), context_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to verify all charts exist in their repositories");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(),
              "Failed to verify if chart 'api' (version: 1.0.0) exists in repository 'charts-example-test'");
    // The module is recorded even though the deploy stopped at the chart check, while the
    // telemetry still counts no chart.
    EXPECT_TRUE(context_.state.installed_modules.contains(module().id));
    EXPECT_EQ(context_.telemetry.snapshot().charts_deployed, 0u);
}

// No thread to run a check or a query on: the step fails with the reason, the process goes on.
TEST_F(DeployBundle, NoThreadForACheckOrAQueryFailsTheStep) {
    // The ending is the Linux text for EAGAIN, the error pthread_create gives when no further
    // thread can be had.
    const std::string no_thread = "could not start a thread: Resource temporarily unavailable";
    const struct {
        int started_before;  // the chart checks run first (api, web), then each release's query
        std::string chain;
    } cases[] = {
        {0, "Failed to verify all charts exist in their repositories: Failed to verify if chart 'api' (version: "
            "1.0.0) exists in repository 'charts-example-test': " +
                no_thread},
        {1, "Failed to verify all charts exist in their repositories: Failed to verify if chart 'web' (version: "
            "2.0.0) exists in repository 'charts-example-test': " +
                no_thread},
        {2, "Failed to deploy chart 'api': Failed to query release 'api': " + no_thread},
    };
    for (const auto& c : cases) {
        // Lets this many threads start and fails the next one. With 2, the checks of api and web
        // get their threads and the query for release api is the third start, so the failure moves
        // from the check step to the release step.
        util::fail_thread_start_after(c.started_before);
        auto result = deploy_bundle(module(), context_);
        // Switched off before the assertions, because a failed ASSERT leaves the test at once and
        // the setting would stay on for whatever runs next.
        util::fail_thread_start_after(-1);
        ASSERT_FALSE(result) << c.started_before;
        EXPECT_EQ(result.error().chain(), c.chain) << c.started_before;
    }
    // None of the three attempts got as far as releasing api. The deploy that follows uses the
    // same context, which shows that a failed start leaves nothing behind that blocks a later try.
    EXPECT_EQ(cli_.release("a", "api"), nullptr);
    ASSERT_TRUE(deploy_bundle(module(), context_));
    EXPECT_NE(cli_.release("a", "api"), nullptr);
}

}  // namespace

namespace {

// A catalogue text that helm would read as an option is refused before helm runs; the error
// keeps the step's and the chart's context and names the module that holds the text.
TEST_F(DeployBundle, ARefusedCatalogueTextNamesTheChartAndTheModule) {
    const std::string module_line = "Module 'm' (00000000-0000-0000-0000-0000000000a1) has a catalogue text that cannot "
                                    "be passed to helm";
    // A chart given by repository is checked before the release, so its bad version is caught
    // there. A chart given by an oci uri has no such check in its chain, so the same kind of text
    // is first caught at the release.
    const struct {
        const char* what;
        std::string chart;
        // Searched for in the JSON dump of a run's arguments. The quotes around -1 make it match a
        // whole argument, since the bare text could turn up inside a path or another value.
        std::string refused;
        std::vector<std::string> chain;
    } cases[] = {
        {"a chart version at the chart check",
         "{name: api, version: '--devel', repository: 'https://charts.example.test'}", "--devel",
         {"Failed to verify all charts exist in their repositories",
          "Failed to verify if chart 'api' (version: --devel) exists in repository 'charts-example-test'", module_line,
          "Refusing chart version '--devel': a value starting with '-' would be read as an option"}},
        {"a chart version at the release", "{name: api, version: '-1', uri: 'oci://registry.example.test/api'}", "\"-1\"",
         {"Failed to deploy chart 'api'", module_line,
          "Refusing chart version '-1': a value starting with '-' would be read as an option"}},
        {"a release name", "{name: '--post-renderer=/bin/x', version: '1.0.0', uri: 'oci://registry.example.test/api'}", "--post-renderer",
         {"Failed to deploy chart '--post-renderer=/bin/x'", module_line,
          "Refusing release name '--post-renderer=/bin/x': a value starting with '-' would be read as an option"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto catalogue = parse_bundle_catalogue(qv_test::chart_doc(c.chart));
        ASSERT_TRUE(catalogue) << catalogue.error().message();
        // Runs from earlier cases stay in the list, so the search below starts at this count and
        // covers this case alone.
        const auto runs_before = cli_.runs().size();
        auto result = deploy_bundle(catalogue->bundles.at(0), context_);
        ASSERT_FALSE(result);
        std::vector<std::string> chain;
        for (const util::Error* e = &result.error(); e != nullptr; e = e->cause()) chain.push_back(e->message());
        EXPECT_EQ(chain, c.chain);
        // No helm run was given the refused text.
        for (std::size_t i = runs_before; i < cli_.runs().size(); ++i)
            EXPECT_EQ(cli_.runs()[i]["argv"].dump().find(c.refused), std::string::npos) << cli_.runs()[i]["argv"].dump();
    }
}

}  // namespace

namespace {

// A value provider answering fixed values (no transform of its own).
class FixedValues : public value_provider::ValueProvider {
public:
    explicit FixedValues(json values) : values_(std::move(values)) {}
    // Hands out a copy on each call, so one provider can serve several charts without their values
    // mixing.
    util::Result<json> raw_values(const context::InstallContext&) const override { return values_; }
    const std::optional<value_provider::TransformMap>& transform() const override { return none_; }

private:
    json values_;
    // Stays empty, but has to be a member: transform() returns a reference, and a temporary would
    // be gone by the time the caller read it.
    std::optional<value_provider::TransformMap> none_;
};

// A secret provider answering fixed data, or none (the installation needs no such secret).
class FixedSecret : public secret_provider::SecretProvider {
public:
    // The namespace is fixed to "b", the one module() and module_of() set, and the secret is
    // looked up there after the deploy.
    FixedSecret(std::string name, std::optional<std::map<std::string, std::string>> data)
        : SecretProvider(SecretSpec{"b", std::move(name), SecretType::opaque, std::nullopt, {}, {}}), data_(std::move(data)) {}
    util::Result<std::optional<secret_provider::SecretData>> secret_data(const context::InstallContext&) const override {
        // Having no data is a success that holds an empty optional, which lets the caller tell a
        // secret that is not needed from a lookup that failed.
        if (!data_) return std::optional<secret_provider::SecretData>{};
        secret_provider::SecretData out;
        // The values go out as plain text. The base64 form expected in the applied object, "dg=="
        // for "v", is produced after this point.
        for (const auto& [key, value] : *data_) out.emplace(key, util::SecretString(value));
        return std::optional<secret_provider::SecretData>{std::move(out)};
    }

private:
    std::optional<std::map<std::string, std::string>> data_;
};

// Lists the messages from the outermost error to the innermost, by following cause() until it is
// null. Separate entries are easier to compare than the joined chain() text, where ": " also
// occurs inside messages. The messages are copied, so the list may outlive the error.
std::vector<std::string> chain_of(const util::Error& error) {
    std::vector<std::string> out;
    for (const util::Error* e = &error; e != nullptr; e = e->cause()) out.push_back(e->message());
    return out;
}

// Like the fixture's module(), for any body of a module. The lines are placed as they are into a
// YAML document, so their indentation has to fit the level of the module's keys.
BundleDeployer module_of(const std::string& lines) {
    auto catalogue = parse_bundle_catalogue(qv_test::module_doc(lines));
    EXPECT_TRUE(catalogue) << catalogue.error().message();
    BundleDeployer m = catalogue->bundles.at(0);
    m.namespace_ = "b";
    return m;
}

// The values helm is given: the module's base (the catalogue's and the configuration's values),
// then the chart's own, then each provider's, a later one winning a key; a chart's transform of
// a provider's values replaces what the provider gave.
TEST_F(DeployBundle, ValuesCascadeFromTheBaseThroughTheChartToTheProviders) {
    // The key "shared" is also set by the base and by the api chart, so its final value shows
    // which source wins. The two charts use this one provider, with and without a transform.
    context_.value_providers["fixed"] =
        std::make_shared<FixedValues>(json{{"from_provider", 3}, {"shared", "provider"}, {"name", "p"}});
    BundleDeployer m = module_of(
        "    charts:\n"
        "      - {name: api, version: '1.0.0', uri: 'oci://registry.example.test/api', values: {from_chart: 2, shared: chart},\n"
        "         value-providers: [{id: fixed}]}\n"
        "      - {name: web, version: '2.0.0', uri: 'oci://registry.example.test/web',\n"
        "         value-providers: [{id: fixed, transform: {only: data.name}}]}\n");
    m.base_values = json{{"from_base", 1}, {"shared", "base"}};
    auto deployed = deploy_bundle(m, context_);
    ASSERT_TRUE(deployed) << deployed.error().chain();

    const auto api = cli_.release("b", "api");
    ASSERT_FALSE(api.is_null());
    // "shared" goes from "base" to "chart" to "provider", while each key set by one source alone
    // survives.
    EXPECT_EQ(api["values"],
              (json{{"from_base", 1}, {"from_chart", 2}, {"from_provider", 3}, {"name", "p"}, {"shared", "provider"}}));
    const auto web = cli_.release("b", "web");
    ASSERT_FALSE(web.is_null());
    // The transform reduces the provider's data to {only: "p"}. Since from_provider, name and
    // shared are dropped from it, and web has no values of its own, "shared" keeps the base's
    // value.
    EXPECT_EQ(web["values"], (json{{"from_base", 1}, {"only", "p"}, {"shared", "base"}}));
}

// A chart's secrets: a provider yielding none is skipped, one yielding data is applied; with no
// chart naming a provider the step sends nothing to the API.
TEST_F(DeployBundle, ChartSecretsAreAppliedOrSkippedByWhatTheirProvidersYield) {
    // The chart lists this provider before the one with data, so the test also shows that a
    // skipped secret does not end the loop.
    context_.secret_providers["none"] = std::make_shared<FixedSecret>("unused", std::nullopt);
    context_.secret_providers["one"] =
        std::make_shared<FixedSecret>("api-secret", std::map<std::string, std::string>{{"k", "v"}});
    auto deployed = deploy_bundle(
        module_of("    charts:\n"
                  "      - {name: api, version: '1.0.0', uri: 'oci://registry.example.test/api',\n"
                  "         secret-providers: [none, one]}\n"),
        context_);
    ASSERT_TRUE(deployed) << deployed.error().chain();
    const auto applied = api_->object("namespaces/b/secrets/api-secret");
    ASSERT_FALSE(applied.is_null());
    EXPECT_EQ(applied["object"]["data"]["k"], "dg==");  // "v"
    EXPECT_TRUE(api_->object("namespaces/b/secrets/unused").is_null());

    // Forgets the first deploy's requests, which did touch a secret. The second deploy still
    // labels its namespace, so the check looks for "/secrets" in the paths and does not expect an
    // empty list.
    api_->clear_requests();
    ASSERT_TRUE(deploy_bundle(module_of("    charts:\n"
                                        "      - {name: web, version: '2.0.0', uri: 'oci://registry.example.test/web'}\n"),
                              context_));
    for (const auto& request : api_->requests())
        EXPECT_EQ(request["path"].get<std::string>().find("/secrets"), std::string::npos) << request.dump();
}

TEST_F(DeployBundle, EachStepsFailureCarriesItsContext) {
    // Of the three charts in the last case the fake knows this one alone, so the checks of two and
    // three both fail. They run concurrently, yet the error must be that of two, the earlier in
    // the catalogue.
    cli_.add_chart_version("charts-example-test/one", "1.0.0");
    const struct {
        const char* what;
        std::string lines;
        std::vector<std::string> chain;  // the last entry: the start of the innermost message
    } cases[] = {
        {"unknown value provider",
         "    charts:\n      - {name: api, version: '1.0.0', uri: 'oci://registry.example.test/api', "
         "value-providers: [{id: missing}]}\n",
         {"Unknown value-provider 'missing' on chart 'api'"}},
        {"unknown secret provider",
         "    charts:\n      - {name: api, version: '1.0.0', uri: 'oci://registry.example.test/api', "
         "secret-providers: [missing]}\n",
         {"Failed to create chart secrets", "Unknown secret-provider 'missing' on chart 'api'"}},
        {"the second and third of three concurrent chart checks",
         "    charts:\n"
         "      - {name: one, version: '1.0.0', repository: 'https://charts.example.test'}\n"
         "      - {name: two, version: '1.0.0', repository: 'https://charts.example.test'}\n"
         "      - {name: three, version: '1.0.0', repository: 'https://charts.example.test'}\n",
         {"Failed to verify all charts exist in their repositories",
          "Failed to verify if chart 'two' (version: 1.0.0) exists in repository 'charts-example-test'", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = deploy_bundle(module_of(c.lines), context_);
        ASSERT_FALSE(result);
        const auto chain = chain_of(result.error());
        ASSERT_GE(chain.size(), c.chain.size()) << result.error().chain();
        // Entries before the last must match exactly, and the last is compared as a prefix. With
        // one expected entry this loop does not run and the prefix check does all the work; an
        // expected "" accepts any innermost message.
        for (std::size_t i = 0; i + 1 < c.chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]) << result.error().chain();
        EXPECT_TRUE(chain[c.chain.size() - 1].starts_with(c.chain.back())) << result.error().chain();
    }
    EXPECT_EQ(cli_.release("b", "api"), nullptr);

    // An operator whose manifest the cluster refuses.
    cli_.behave("apply", {{"exit", 1}, {"stderr", "error: the server refused the manifest"}});
    // Only the first and last messages are checked: the step's name must lead the chain, and the
    // text the command wrote to stderr must reach its end.
    auto refused = deploy_bundle(
        module_of("    operators:\n      - {name: op1, version: '1', namespace: ops, kubectl_yaml_path: /m/op1.yaml}\n"),
        context_);
    ASSERT_FALSE(refused);
    const auto chain = chain_of(refused.error());
    EXPECT_EQ(chain.front(), "Failed to install operator") << refused.error().chain();
    EXPECT_NE(chain.back().find("error: the server refused the manifest"), std::string::npos) << refused.error().chain();
}

// The namespaces are labelled through the API before anything is installed; a refused apply
// ends the module with the namespace it was for.
TEST_F(DeployBundle, ANamespaceTheApiRefusesEndsTheModule) {
    // The server still expects the fixture's token, so its first namespace request is turned down.
    context_.state.kubernetes_cluster =
        config::KubernetesCluster{"lab", "", config::ServiceAccountToken{api_->url(), util::SecretString("wrong")}};
    auto result = deploy_bundle(module(), context_);
    ASSERT_FALSE(result);
    const auto chain = chain_of(result.error());
    ASSERT_GE(chain.size(), 3u) << result.error().chain();
    EXPECT_EQ(chain[0], "Failed to ensure bundle namespaces");
    EXPECT_EQ(chain[1], "Failed to ensure namespace 'a'");
    // Compared up to the last colon, since what follows is the reason given for the refused
    // request. Namespace "a" is the first handled, so "b" does not appear in the chain.
    EXPECT_TRUE(chain[2].starts_with("Failed to ensure namespace 'a' with label '" + tls_replication_label_key() + "=true': "))
        << chain[2];
    EXPECT_EQ(cli_.release("b", "web"), nullptr);
}

}  // namespace

