// The helm runner, registry login, repositories, chart checks and chart releases, against the
// stateful recording stand-in helm on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "executors/tasks/product/models/helm_client.h"
#include "executors/tasks/product/models/helm_standin.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "support/fake_cli.h"
#include "support/temp_dir.h"
#include "util/log.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using namespace installer_commons::executors::tasks::product::models;
using nlohmann::json;
using Args = std::vector<std::string>;

namespace {

namespace fs = std::filesystem;

// A client made from this record writes a temporary kubeconfig with the token in it, which is why
// the tests look at file modes and leftovers.
config::KubernetesCluster token_cluster() {
    return {"prod", "https://ignored.example:6443",
            config::ServiceAccountToken{"https://10.0.0.1:6443", util::SecretString("tok-123")}};
}

util::Url url(const std::string& text) { return *util::Url::parse(text); }

ChartLocation repository_location(const std::string& text) { return {ChartLocation::Repository{url(text)}}; }

// A client for a token cluster over the stand-in helm, with a temporary folder of its own.
class HelmFixture : public ::testing::Test {
protected:
    // PATH and TMPDIR have to be set before the client is created, because creation looks up helm
    // on PATH and writes the kubeconfig into TMPDIR. A failed ASSERT in SetUp makes gtest skip the
    // test body, so the tests can dereference client without a check.
    void SetUp() override {
        env.set("PATH", cli.path_value()).set("TMPDIR", tmp.path.string());
        auto made = create_helm_client(token_cluster());
        ASSERT_TRUE(made.has_value()) << made.error().text();
        client.emplace(std::move(*made));
    }
    // Files left in the temporary folder besides the client's kubeconfig.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        // Looks at the top level only, where the kubeconfig and the values files are created. The
        // kubeconfig of a second client in the same folder would be counted as left over.
        for (const auto& e : fs::directory_iterator(tmp.path))
            if (e.path() != fs::path(client->kubeconfig_path)) out.push_back(e.path());
        return out;
    }
    Args last_command() const {
        auto all = cli.commands();
        return all.empty() ? Args{} : all.back();
    }

    // Members are destroyed from the last to the first, so the client goes while the folder with
    // its kubeconfig still exists.
    qv_test::FakeCli cli;
    // Charts made by a test go into files and not into tmp, where leftovers would count them as
    // forgotten.
    qv_test::TempDir tmp, files;
    qv_test::EnvGuard env;
    std::optional<HelmClient> client;
};

// ---------------------------------------------------------------------------------------------
// The runner

using HelmRunner = HelmFixture;

TEST_F(HelmRunner, PassesTheKubeconfigAndContextFirstAndAnswersTheOutputUntrimmed) {
    // The two spaces and the line feed must survive, since the runner leaves it to its callers to
    // interpret the output, and the warning on standard error must not be mixed into it.
    cli.behave("repo update", {{"stdout", "  out\n"}, {"stderr", "warning\n"}});
    auto out = run_helm(*client, {"repo", "update"});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "  out\n");
    const auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The full argument list starts with the context pair. The commands() list used further down
    // leaves that pair out, which is why index 0 there is the helm command.
    EXPECT_EQ(runs[0]["argv"], json(Args{"--kube-context", "prod", "repo", "update"}));
    EXPECT_EQ(runs[0]["env"]["KUBECONFIG"], client->kubeconfig_path);
    EXPECT_EQ(runs[0]["kubeconfig"]["mode"], "600");
    EXPECT_NE(runs[0]["kubeconfig"]["text"].get<std::string>().find("token: tok-123"), std::string::npos);
}

TEST_F(HelmRunner, FailuresCarryHelmsStandardErrorAlone) {
    // The runner adds no prefix to a failed exit, so each caller can put its own sentence in
    // front. An exit without standard error therefore gives an empty text.
    const std::pair<json, std::string> cases[] = {
        {{{"exit", 1}, {"stderr", "Error: boom\n"}}, "Error: boom\n"},
        {{{"exit", 2}}, ""},
    };
    for (const auto& [behaviour, text] : cases) {
        cli.behave("repo update", behaviour);
        EXPECT_EQ(run_helm(*client, {"repo", "update"}).error(), HelmError(HelmError::Kind::CommandFailed, text));
    }
    // When the program cannot start there is no standard error to pass on, so here the runner
    // supplies a text of its own with the system's reason.
    HelmClient missing{"/nonexistent/helm", client->kubeconfig_path, "prod", {}};
    EXPECT_EQ(run_helm(missing, {"version"}).error(),
              HelmError(HelmError::Kind::CommandFailed, "Failed to execute helm command: No such file or directory"));
}

// ---------------------------------------------------------------------------------------------
// Registry login

using RegistryLogin = HelmFixture;

TEST_F(RegistryLogin, ThePasswordGoesOnStandardInputOnly) {
    const std::string marker = "Pa55-MARKER-7f3e9c";
    // Trace lets the most detailed log lines through, so these are searched for the password as
    // well.
    log::set_filter("trace");
    qv_test::LogCapture logs;
    auto done = registry_login(*client, "registry.example", "robot", util::SecretString(marker));
    // Stands before the ASSERT, because a failed ASSERT leaves the test at once and would skip
    // this call.
    log::set_filter("");
    ASSERT_TRUE(done.has_value()) << done.error().text();

    const auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json(Args{"--kube-context", "prod", "registry", "login", "registry.example", "--username",
                                         "robot", "--password-stdin"}));
    EXPECT_EQ(runs[0]["stdin"], marker);
    // Everything the stand-in saw and kept holds the password once: the standard input above.
    const std::string recorded = cli.all_recorded();
    // The first and the last hit are the same place only if there is no second copy. Both searches
    // would also agree if the marker were absent, but the check of standard input has ruled that
    // out.
    EXPECT_EQ(recorded.find(marker), recorded.rfind(marker));
    std::string logged;
    for (const auto& r : logs.records()) logged += r + "\n";
    EXPECT_EQ(logged.find(marker), std::string::npos) << logged;
    EXPECT_NE(logged.find("Logging into OCI registry: registry.example"), std::string::npos) << logged;
    EXPECT_NE(logged.find("✓ Successfully logged into OCI registry: registry.example"), std::string::npos) << logged;
    // The line feed belongs to the pattern: it was added after each record, so this matches only
    // if the record ends at "with args" and no argument follows.
    EXPECT_NE(logged.find("Executing: " + client->helm_path + " with args\n"), std::string::npos) << logged;
    EXPECT_EQ(qv_test::read_text(cli.state() / "logins.json"), R"({"registry.example": "robot"})");
}

TEST_F(RegistryLogin, AnEmptyPasswordStillLogsIn) {
    ASSERT_TRUE(registry_login(*client, "registry.example", "robot", util::SecretString()).has_value());
    const auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 1u);
    // An empty password is sent as empty standard input; it is not taken for a missing one and
    // refused.
    EXPECT_EQ(runs[0]["stdin"], "");
}

TEST_F(RegistryLogin, FailuresNameTheHost) {
    // The text has two layers: the login names the host, then comes what the runner reported, be
    // it helm's standard error or the reason why it could not start.
    cli.behave("registry login", {{"exit", 1}, {"stderr", "Error: unauthorized: authentication required\n"}});
    EXPECT_EQ(registry_login(*client, "registry.example", "robot", util::SecretString("x")).error(),
              HelmError(HelmError::Kind::CommandFailed,
                        "Failed to login to OCI registry 'registry.example': Error: unauthorized: authentication required\n"));
    HelmClient missing{"/nonexistent/helm", client->kubeconfig_path, "prod", {}};
    EXPECT_EQ(registry_login(missing, "h", "u", util::SecretString("x")).error(),
              HelmError(HelmError::Kind::CommandFailed,
                        "Failed to login to OCI registry 'h': Failed to execute helm command: No such file or directory"));
}

TEST_F(RegistryLogin, AHungLoginIsEndedAtItsLimit) {
    cli.behave("registry login", {{"hang", true}});
    const auto start = std::chrono::steady_clock::now();
    // The limit is passed in to keep the test short, so the constant of 60 seconds is checked on
    // its own. After a timeout the text tells the limit in place of helm's standard error, and the
    // elapsed time shows that the call did wait.
    auto done = registry_login(*client, "registry.example", "robot", util::SecretString("x"), std::chrono::seconds(1));
    EXPECT_EQ(done.error(), HelmError(HelmError::Kind::CommandFailed,
                                      "Failed to login to OCI registry 'registry.example' after 1 seconds"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(registry_login_time_limit, std::chrono::seconds(60));
}

// ---------------------------------------------------------------------------------------------
// Repositories and chart checks

using HelmRepositories = HelmFixture;

TEST_F(HelmRepositories, ListsAddsAndUpdates) {
    log::set_filter("debug");
    qv_test::LogCapture logs;
    auto empty = list_repositories(*client);
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(logs.matching("Found 0 Helm repository(ies)").size(), 1u);

    ASSERT_TRUE(add_repository(*client, "charts-example-com", url("https://charts.example.com")).has_value());
    auto listed = list_repositories(*client);
    log::set_filter("");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<HelmRepo>{{"charts-example-com", "https://charts.example.com/"}}));
    EXPECT_EQ(cli.commands(), (std::vector<Args>{{"repo", "list", "--output", "json"},
                                                 {"repo", "add", "charts-example-com", "https://charts.example.com/"},
                                                 {"repo", "update"},
                                                 {"repo", "list", "--output", "json"}}));
}

TEST_F(HelmRepositories, FailuresOfEachCommand) {
    using K = HelmError::Kind;
    struct Case {
        const char* command;
        json behaviour;
        std::function<HelmResult<void>()> run;
        HelmError expected;
    };
    // Drops the list so that this call has the same result type as the other two; the test
    // compares nothing but the error.
    const auto list = [&]() -> HelmResult<void> {
        auto r = list_repositories(*client);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const auto add = [&]() { return add_repository(*client, "r", url("https://r.example/")); };
    const auto show = [&]() { return chart_exists(*client, "r", "app", std::string("1.0.0")); };
    // Each row scripts one command and calls one function. The update row reaches its command only
    // because repo add succeeds first, and its text names no repository. Failed exits get the
    // prefix of the calling function; unreadable output keeps the parser's text alone, at column
    // 13 for the closing brace of an entry without url.
    const Case cases[] = {
        {"repo list", {{"exit", 1}, {"stderr", "Error: x\n"}}, list, {K::CommandFailed, "Failed to list Helm repositories: Error: x\n"}},
        {"repo list", {{"stdout", R"([{"name":"a"}])"}}, list, {K::Parse, "missing field `url` at line 1 column 13"}},
        {"repo list", {{"stdout", ""}}, list, {K::Parse, "EOF while parsing a value at line 1 column 0"}},
        {"repo add", {{"exit", 1}, {"stderr", "Error: no\n"}}, add,
         {K::CommandFailed, "Failed to add Helm repository 'r' from 'https://r.example/': Error: no\n"}},
        {"repo update", {{"exit", 1}, {"stderr", "Error: offline\n"}}, add,
         {K::CommandFailed, "Failed to update Helm repositories: Error: offline\n"}},
        {"show chart", {{"exit", 1}, {"stderr", "Error: not found\n"}}, show,
         {K::CommandFailed, "Failed to check if chart 'r/app' exists in repository 'r': Error: not found\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.behaviour.dump());
        fs::remove(cli.state() / "behaviour.json");
        cli.behave(c.command, c.behaviour);
        auto r = c.run();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST(HelmRepoList, ReadsNamesAndUrlsAndIgnoresOtherKeys) {
    // Repositories are read by the same rules as releases: keys in either order, unknown keys
    // skipped, a repeated key refused. In the refusals below, the 1 given for url is the 20th
    // character and the second name ends at the 19th.
    auto repos = read_helm_repos(R"( [{"name":"a","url":"https://a/","extra":{"x":[1]}}, {"url":"u","name":"b"}] )");
    ASSERT_TRUE(repos.has_value()) << repos.error().text();
    EXPECT_EQ(*repos, (std::vector<HelmRepo>{{"a", "https://a/"}, {"b", "u"}}));
    EXPECT_EQ(read_helm_repos(R"([{"name":"a","url":1}])").error().text(),
              "invalid type: integer `1`, expected a string at line 1 column 20");
    EXPECT_EQ(read_helm_repos(R"([{"name":"a","name":"b","url":"u"}])").error().text(),
              "duplicate field `name` at line 1 column 19");
    EXPECT_EQ(read_helm_repos("{}").error().text(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST_F(HelmRepositories, AChartCheckPassesTheVersionLastWhenGiven) {
    cli.add_repository("r", "https://r.example/");
    // The chart is known in one version, so asking for 2.0.0 has to fail while asking without a
    // version succeeds. No version means no --version option at all, not one with an empty value.
    cli.add_chart_version("r/app", "1.0.0");
    EXPECT_TRUE(chart_exists(*client, "r", "app", std::string("1.0.0")).has_value());
    EXPECT_TRUE(chart_exists(*client, "r", "app", std::nullopt).has_value());
    EXPECT_FALSE(chart_exists(*client, "r", "app", std::string("2.0.0")).has_value());
    EXPECT_EQ(cli.commands(), (std::vector<Args>{{"show", "chart", "r/app", "--version", "1.0.0"},
                                                 {"show", "chart", "r/app"},
                                                 {"show", "chart", "r/app", "--version", "2.0.0"}}));
}

// ---------------------------------------------------------------------------------------------
// Release requests and argument lists

TEST(RepositoryName, FromTheHostOfTheUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://charts.example.com/stable", "charts-example-com"},
        {"http://10.0.0.5:8080/charts", "10-0-0-5"},
        {"https://Charts.EXAMPLE.com", "charts-example-com"},
        {"https://[::1]:8443/", "[--1]"},
        {"oci://registry.example/charts", "registry-example"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(repository_name_for_url(url(text)).value_or("<failed>"), name) << text;
    // An empty host and no host at all are refused alike: the file URL has the first, the urn the
    // second.
    for (const char* text : {"file:///srv/charts", "urn:isbn:1234"}) {
        auto r = repository_name_for_url(url(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "Invalid repository URL: missing host in " + url(text).href());
    }
}

TEST(ReleaseRequest, FromAChart) {
    struct Case {
        const char* name;
        std::optional<std::string> namespace_, timeout;
        std::optional<json> values;
        std::string expected_namespace, expected_timeout;
        json expected_values;
    };
    // Empty and absent differ by field: an empty namespace stays empty and only an absent one
    // becomes default, while an empty timeout becomes 300s just like an absent one. Absent values
    // become null, which is not the same as an empty object.
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, std::nullopt, "default", "300s", nullptr},
        {"empty namespace and timeout", "", "", json::object(), "", "300s", json::object()},
        {"own namespace and timeout", "apps", "10m", json{{"a", 1}}, "apps", "10m", json{{"a", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chart chart;
        chart.name = "app";
        chart.version = "1.2.0";
        chart.namespace_ = c.namespace_;
        chart.timeout = c.timeout;
        chart.values = c.values;
        chart.location = repository_location("https://charts.example.com");
        const auto r = helm_release_from_chart(chart);
        EXPECT_EQ(r.name, "app");
        EXPECT_EQ(r.version, "1.2.0");
        EXPECT_EQ(r.namespace_, c.expected_namespace);
        EXPECT_EQ(r.timeout, c.expected_timeout);
        EXPECT_EQ(r.values, c.expected_values);
        EXPECT_TRUE(r.values_files.empty());
        // No name is chosen at this point; install_arguments derives it from the URL unless the
        // caller sets one.
        EXPECT_FALSE(r.repository.has_value());
        EXPECT_TRUE(r.create_namespace && r.wait);
        EXPECT_EQ(r.location, chart.location);
    }
}

TEST(InstallArguments, InTheirFixedOrderForEachLocation) {
    HelmReleaseRequest r;
    r.name = "app";
    r.namespace_ = "apps";
    r.timeout = "300s";
    r.version = "1.2.0";
    r.values_files = {"/tmp/a", "/tmp/b"};
    // For a repository the reference is the derived name, a slash and the release name; a URI or a
    // local path is passed on as written. The values files keep their order, which matters because
    // helm lets a later file override an earlier one.
    const std::pair<ChartLocation, std::string> locations[] = {
        {repository_location("https://charts.example.com"), "charts-example-com/app"},
        {{ChartLocation::Uri{url("oci://registry.example/charts/app")}}, "oci://registry.example/charts/app"},
        {{ChartLocation::Local{"./charts/app"}}, "./charts/app"},
    };
    for (const auto& [location, reference] : locations) {
        r.location = location;
        EXPECT_EQ(install_arguments(r, "install", "app").value_or(Args{}),
                  (Args{"install", "app", reference, "--namespace", "apps", "--create-namespace", "--version", "1.2.0",
                        "--values", "/tmp/a", "--values", "/tmp/b", "--wait", "--timeout", "300s"}));
    }
    r.location = repository_location("https://charts.example.com");
    // A name given by the caller wins over the one derived from the host. With wait off, --timeout
    // goes as well, although timeout still holds 300s.
    r.repository = "known-name";
    r.version.reset();
    r.values_files.clear();
    r.create_namespace = false;
    r.wait = false;
    EXPECT_EQ(install_arguments(r, "upgrade", "app").value_or(Args{}),
              (Args{"upgrade", "app", "known-name/app", "--namespace", "apps"}));
    // The given name has to go first, so that the reference must again be derived from the host,
    // which the next URL lacks.
    r.repository.reset();
    r.location = repository_location("file:///srv/charts");
    EXPECT_EQ(install_arguments(r, "install", "app").error(),
              HelmError(HelmError::Kind::Other, "Invalid repository URL: missing host in file:///srv/charts"));
}

TEST(JsonValuesEqual, TellsNumberKindsApartButNotKeyOrder) {
    // The equality of nlohmann::json takes 1 and 1.0 as equal, so it cannot be used alone here.
    // Signed and unsigned do not count as different kinds: the parser stores 1 as unsigned, the
    // other side holds a signed 1, and the two are equal. A key set to null differs from a key
    // left out.
    const std::tuple<json, json, bool> cases[] = {
        {json::parse(R"({"a":1,"b":[1,2]})"), json::parse(R"({"b":[1,2],"a":1})"), true},
        {json::parse("[1,2]"), json::parse("[2,1]"), false},
        {json::parse("1"), json::parse("1.0"), false},
        {json::parse("1"), json(std::int64_t{1}), true},
        {json::parse("-1"), json::parse("-1"), true},
        {json::parse("-1"), json::parse("-1.0"), false},
        {json::parse("1.5"), json::parse("1.5"), true},
        {json::parse("null"), json::parse("null"), true},
        {json::parse("null"), json::parse("{}"), false},
        {json::parse(R"({"a":null})"), json::parse("{}"), false},
        {json::parse(R"("1")"), json::parse("1"), false},
        {json::parse("true"), json::parse("true"), true},
    };
    for (const auto& [a, b, equal] : cases) EXPECT_EQ(json_values_equal(a, b), equal) << a.dump() << " vs " << b.dump();
}

// ---------------------------------------------------------------------------------------------
// Refused catalogue texts

using RefusedOptions = HelmFixture;

TEST_F(RefusedOptions, CatalogueTextsStartingWithADashNeverReachHelm) {
    struct Case {
        const char* field;
        std::function<void(HelmReleaseRequest&)> change;
        std::string text;
    };
    const auto refused = [](const std::string& what, const std::string& value) {
        return "Refusing " + what + " '" + value + "': a value starting with '-' would be read as an option";
    };
    // Each row spoils one field of a good request. A bad repository name is reported as the chart
    // reference, because the check sees the joined text --devel/app and not the name alone.
    const Case cases[] = {
        {"release name", [](HelmReleaseRequest& r) { r.name = "--post-renderer=/bin/x"; },
         refused("release name", "--post-renderer=/bin/x")},
        {"local chart", [](HelmReleaseRequest& r) { r.location = {ChartLocation::Local{"-chart"}}; },
         refused("chart reference", "-chart")},
        {"repository name", [](HelmReleaseRequest& r) { r.repository = "--devel"; }, refused("chart reference", "--devel/app")},
        {"namespace", [](HelmReleaseRequest& r) { r.namespace_ = "-n"; }, refused("namespace", "-n")},
        {"version", [](HelmReleaseRequest& r) { r.version = "--devel"; }, refused("chart version", "--devel")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        HelmReleaseRequest r;
        r.name = "app";
        r.namespace_ = "apps";
        r.timeout = "300s";
        r.version = "1.0.0";
        r.location = repository_location("https://charts.example.com");
        c.change(r);
        auto deployed = deploy_chart(*client, r);
        ASSERT_FALSE(deployed.has_value());
        EXPECT_EQ(deployed.error(), HelmError(HelmError::Kind::Refused, c.text));
    }
    EXPECT_EQ(add_repository(*client, "-r", url("https://r.example/")).error().text(), refused("repository name", "-r"));
    EXPECT_EQ(chart_exists(*client, "-r", "app", std::nullopt).error().text(), refused("repository name", "-r"));
    EXPECT_EQ(chart_exists(*client, "r", "app", std::string("-v")).error().text(), refused("chart version", "-v"));
    EXPECT_EQ(build_chart_dependencies(*client, "--help").error().text(), refused("chart path", "--help"));
    // The refusals come before the release is queried, so helm has not run once, and no values
    // file is left beside the kubeconfig.
    EXPECT_TRUE(cli.runs().empty());
    EXPECT_TRUE(leftovers().empty());
}

// ---------------------------------------------------------------------------------------------
// Deploying a release

class ChartDeploy : public HelmFixture {
protected:
    HelmReleaseRequest request(json values) const {
        Chart chart;
        chart.name = "app";
        chart.version = "1.2.0";
        chart.namespace_ = "apps";
        chart.values = std::move(values);
        chart.location = repository_location("https://charts.example.com");
        auto r = helm_release_from_chart(chart);
        // With the name set, the reference is stable/app; without it the host would give
        // charts-example-com/app.
        r.repository = "stable";
        return r;
    }
    // Deploys, then checks the values file: 0600 while helm read it, gone afterwards.
    HelmResult<bool> deploy(HelmReleaseRequest r) {
        // The count taken beforehand limits the checks to the runs of this deployment. They apply
        // to failed deployments too, which have to remove the values file just the same. ASSERT
        // cannot be used in a function that returns a result, hence EXPECT.
        const auto before = cli.runs().size();
        auto result = deploy_chart(*client, std::move(r));
        const auto runs = cli.runs();
        for (std::size_t i = before; i < runs.size(); ++i) {
            for (const auto& file : runs[i]["files"]) {
                EXPECT_EQ(file["mode"], "600");
                EXPECT_EQ(fs::path(file["path"].get<std::string>()).parent_path(), tmp.path);
                EXPECT_FALSE(fs::exists(file["path"].get<std::string>()));
            }
        }
        EXPECT_TRUE(leftovers().empty());
        return result;
    }
    // The install or upgrade commands run since `from`.
    std::vector<Args> releases_since(std::size_t from) const {
        std::vector<Args> out;
        const auto all = cli.commands();
        // The index counts commands, of which there is one per run, so a number taken from runs()
        // fits here as well.
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i][0] == "install" || all[i][0] == "upgrade") out.push_back(all[i]);
        return out;
    }
};

TEST_F(ChartDeploy, InstallsThenSkipsThenUpgradesChangedValues) {
    // The answer tells whether the release was there before, not whether something changed: false
    // for the install, true for the skip and for the upgrade.
    auto first = deploy(request(json{{"replicas", 2}}));
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_FALSE(*first);
    auto runs = cli.runs();
    // Two queries come first, so the install is run 2. The name of its values file is known only
    // from the command itself, at index 11 with the context pair counted; in the upgrade below,
    // where that pair is left out, it is at index 9.
    ASSERT_EQ(runs.size(), 3u);
    const auto install = runs[2]["argv"].get<Args>();
    ASSERT_EQ(install.size(), 15u);
    const std::string values_path = install[11];
    EXPECT_EQ(install, (Args{"--kube-context", "prod", "install", "app", "stable/app", "--namespace", "apps",
                             "--create-namespace", "--version", "1.2.0", "--values", values_path, "--wait", "--timeout",
                             "300s"}));
    EXPECT_EQ(runs[2]["files"][0]["text"], R"({"replicas":2})");
    EXPECT_EQ(cli.release("apps", "app")["values"], json({{"replicas", 2}}));

    // Same version and values: nothing is run but the two queries.
    auto second = deploy(request(json{{"replicas", 2}}));
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_TRUE(*second);
    EXPECT_TRUE(releases_since(3).empty());
    EXPECT_EQ(cli.runs().size(), 5u);

    auto third = deploy(request(json{{"replicas", 3}}));
    ASSERT_TRUE(third.has_value()) << third.error().text();
    EXPECT_TRUE(*third);
    const auto upgrades = releases_since(5);
    ASSERT_EQ(upgrades.size(), 1u);
    // The last two options follow the list shared with install. With --reset-values helm starts
    // from the chart's own values, so a key dropped from the wanted values does not live on from
    // the previous release.
    EXPECT_EQ(upgrades[0], (Args{"upgrade", "app", "stable/app", "--namespace", "apps", "--create-namespace", "--version",
                                 "1.2.0", "--values", upgrades[0][9], "--wait", "--timeout", "300s", "--install",
                                 "--reset-values"}));
    // The skipped deployment made no revision: the install is 1 and this upgrade 2.
    EXPECT_EQ(cli.release("apps", "app")["metadata"]["revision"], 2);
}

TEST_F(ChartDeploy, WhatTheReleaseStateLeadsTo) {
    struct Case {
        const char* name;
        std::function<void(qv_test::FakeCli&)> seed;
        json wanted;
        std::optional<std::string> command;  // none: skipped
    };
    const Case cases[] = {
        {"same values under another key order", [](auto& c) { c.add_release("apps", "app", "1.2.0", json::parse(R"({"b":[1,2],"a":"x"})")); },
         json::parse(R"({"a":"x","b":[1,2]})"), std::nullopt},
        {"no values on either side", [](auto& c) { c.add_release("apps", "app", "1.2.0", nullptr); }, nullptr, std::nullopt},
        {"1 against 1.0", [](auto& c) { c.add_release("apps", "app", "1.2.0", json::parse(R"({"a":1.0})")); },
         json::parse(R"({"a":1})"), "upgrade"},
        {"another version", [](auto& c) { c.add_release("apps", "app", "1.1.0", json{{"a", 1}}); }, json{{"a", 1}}, "upgrade"},
        {"status failed", [](auto& c) { c.add_release("apps", "app", "1.2.0", json{{"a", 1}}, "failed"); }, json{{"a", 1}},
         "upgrade"},
        {"array order", [](auto& c) { c.add_release("apps", "app", "1.2.0", json::parse("[2,1]")); }, json::parse("[1,2]"),
         "upgrade"},
        {"no release", [](auto&) {}, json{{"a", 1}}, "install"},
        {"unreadable values",
         [](auto& c) {
             c.add_release("apps", "app", "1.2.0", json{{"a", 1}});
             c.behave("get values", {{"stdout", "{} trailing"}});
         },
         json{{"a", 1}}, "install"},
        {"metadata without status",
         [](auto& c) {
             c.add_release("apps", "app", "1.2.0", json{{"a", 1}});
             c.behave("get metadata", {{"stdout", R"({"name":"app"})"}});
         },
         json{{"a", 1}}, "install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::FakeCli fresh;
        env.set("PATH", fresh.path_value());
        auto made = create_helm_client(token_cluster());
        ASSERT_TRUE(made.has_value());
        c.seed(fresh);
        auto result = deploy_chart(*made, request(c.wanted));
        std::vector<Args> released;
        for (const auto& a : fresh.commands())
            if (a[0] == "install" || a[0] == "upgrade") released.push_back(a);
        if (!c.command) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_TRUE(*result);
            EXPECT_TRUE(released.empty());
            continue;
        }
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0][0], *c.command);
        if (*c.command == "upgrade") {
            EXPECT_EQ(Args(released[0].end() - 2, released[0].end()), (Args{"--install", "--reset-values"}));
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_TRUE(*result);
        }
    }
}

TEST_F(ChartDeploy, AFailedMetadataQueryMeansInstall) {
    cli.add_release("apps", "app", "1.2.0", json{{"a", 1}});
    // The values can still be read here. One failed query is enough to treat the release as
    // absent, so a passing fault ends in a refused install and an error, not in an upgrade.
    cli.behave("get metadata", {{"exit", 1}, {"stderr", "Error: timeout\n"}});
    auto result = deploy(request(json{{"a", 1}}));
    // The stand-in refuses to install over a release that exists, as helm does.
    EXPECT_EQ(result.error(), HelmError(HelmError::Kind::CommandFailed,
                                        "Failed to install Helm chart 'app': Error: INSTALLATION FAILED: cannot re-use a "
                                        "name that is still in use\n"));
    ASSERT_EQ(releases_since(0).size(), 1u);
    EXPECT_EQ(releases_since(0)[0][0], "install");
}

TEST_F(ChartDeploy, TheTwoQueriesRunAtTheSameTime) {
    cli.add_release("apps", "app", "1.2.0", json{{"a", 1}});
    // Each query waits until the other has started; one after the other they would fail.
    cli.behave("get values", {{"rendezvous", "get metadata"}});
    cli.behave("get metadata", {{"rendezvous", "get values"}});
    auto result = deploy(request(json{{"a", 1}}));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(*result);
    auto commands = cli.commands();
    // The queries run side by side and may be recorded in either order, so they are sorted before
    // the comparison.
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<Args>{{"get", "metadata", "app", "--namespace", "apps", "--output", "json"},
                                           {"get", "values", "app", "--namespace", "apps", "--output", "json"}}));
}

TEST_F(ChartDeploy, FailuresOfTheReleaseCommandsAndOfTheValuesFile) {
    cli.behave("install", {{"exit", 1}, {"stderr", "Error: INSTALLATION FAILED: timed out waiting\n"}});
    EXPECT_EQ(deploy(request(json{{"a", 1}})).error(),
              HelmError(HelmError::Kind::CommandFailed,
                        "Failed to install Helm chart 'app': Error: INSTALLATION FAILED: timed out waiting\n"));

    // The version 1.0.0 differs from the wanted 1.2.0, so the next deployment takes the upgrade
    // path and meets the failure scripted for it. That failure has no standard error, so its
    // message ends after the colon and the space.
    cli.add_release("apps", "app", "1.0.0", json{{"a", 1}});
    cli.behave("upgrade", {{"exit", 1}});
    EXPECT_EQ(deploy(request(json{{"a", 1}})).error(), HelmError(HelmError::Kind::CommandFailed, "Failed to upgrade Helm chart 'app': "));

    // Values that cannot be written as JSON: nothing runs, nothing is left.
    const auto runs = cli.runs().size();
    // The byte 0xFF is not valid UTF-8, which nlohmann::json refuses to write, and this is
    // reported with the kind Parse. The unchanged run count shows that the values are turned into
    // text before the release is queried.
    auto bad = deploy(request(json{{"a", std::string("\xFF")}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), HelmError::Kind::Parse);
    EXPECT_EQ(cli.runs().size(), runs);

    // No temporary folder to create the values file in.
    env.set("TMPDIR", (tmp.path / "missing").string());
    EXPECT_EQ(deploy_chart(*client, request(json{{"a", 1}})).error(),
              HelmError(HelmError::Kind::Other, "No such file or directory"));
    EXPECT_EQ(cli.runs().size(), runs);
}

TEST_F(ChartDeploy, ALocalChartLosesItsStaleLockBeforeItsDependenciesAreBuilt) {
    const auto& charts = files;
    const auto with_lock = charts.path / "with-lock";
    const auto without_lock = charts.path / "plain";
    fs::create_directories(with_lock);
    fs::create_directories(without_lock);
    std::ofstream(with_lock / "Chart.lock") << "dependencies: []\n";
    // One chart has a lock and the other has none, so removing the lock must also accept that
    // there is nothing to remove. The folder name serves as release name, which makes the second
    // deployment an install too.
    for (const auto& dir : {with_lock, without_lock}) {
        auto r = request(json{{"a", 1}});
        r.name = dir.filename().string();
        r.location = {ChartLocation::Local{dir.string()}};
        auto result = deploy(r);
        ASSERT_TRUE(result.has_value()) << result.error().text();
    }
    EXPECT_FALSE(fs::exists(with_lock / "Chart.lock"));
    EXPECT_EQ(json::parse(qv_test::read_text(cli.state() / "dependency_builds.json")),
              json::parse(R"([{"path":")" + with_lock.string() + R"(","lock_present":false},)" + R"({"path":")" +
                          without_lock.string() + R"(","lock_present":false}])"));
    const auto all = cli.commands();
    // Each deployment runs two queries, the dependency build and the install: four commands, eight
    // for both. The reference is the folder itself, although request() sets a repository name,
    // which has no effect on a local chart.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[2], (Args{"dependency", "build", with_lock.string()}));
    EXPECT_EQ(all[3][0], "install");
    EXPECT_EQ(all[3][2], with_lock.string());

    // A skipped release builds nothing; a failed build stops the release.
    auto again = request(json{{"a", 1}});
    again.name = "plain";
    again.location = {ChartLocation::Local{without_lock.string()}};
    ASSERT_TRUE(deploy(again).has_value());
    // The skipped release adds its two queries and nothing else: 8 and 2 make 10.
    EXPECT_EQ(cli.commands().size(), 10u);
    cli.behave("dependency build", {{"exit", 1}, {"stderr", "Error: no repository definition\n"}});
    // Changed values are needed to get past the skip and reach the failing build.
    again.values = json{{"a", 2}};
    EXPECT_EQ(deploy(again).error(),
              HelmError(HelmError::Kind::CommandFailed, "Failed to build dependencies for chart at '" +
                                                            without_lock.string() + "': Error: no repository definition\n"));
    EXPECT_TRUE(releases_since(10).empty());
}

}  // namespace
