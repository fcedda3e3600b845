// Installing operators: manifests through the recording stand-in kubectl (local files and
// checked https downloads), charts through the stand-in helm.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "executors/tasks/product/models/operator.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/env_guard.h"
#include "support/fake_cli.h"
#include "support/http_recorder.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using namespace installer_commons::executors::tasks::product::models;
using nlohmann::json;
using Args = std::vector<std::string>;

namespace {

namespace fs = std::filesystem;

// The same bytes serve as the local file, the server's body and the input to every checksum, so
// changing them changes all three together. Its metadata name equals the operator name used below,
// so the rollout checks cannot tell which of the two names the deployment.
const std::string manifest_text = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: queue-operator\n";

// EVP_Digest reports how many bytes it wrote; for SHA-256 that is 32 of the larger buffer, giving
// 64 digits. The zero padding matters: byte 0x0a must become "0a", not "a". The lower-case result
// is compared literally inside the expected error messages.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Each test gets a fresh fixture. The members are built first, and only then does SetUp point PATH
// and TMPDIR at them, so whatever an install leaves in its temporary folder shows up in `tmp`.
class OperatorInstall : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("PATH", cli.path_value()).set("TMPDIR", tmp.path.string());
        // The two server addresses differ on purpose: the kubeconfig must hold the one inside the
        // token credentials, not the first one. The name "prod" comes back as the value of
        // --context.
        context.state.kubernetes_cluster = config::KubernetesCluster{
            "prod", "https://ignored.example:6443", config::ServiceAccountToken{"https://10.0.0.1:6443", util::SecretString("tok-123")}};
        manifest = files.path / "queue-operator.yaml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(manifest) << manifest_text;
    }
    // Without a checksum a local path is accepted as it is, while an https source is refused, so
    // download tests must pass `sha`.
    Operator manifest_operator(std::string path, std::optional<std::string> sha = std::nullopt) const {
        return Operator{"queue-operator", "1.0.0", "ops", std::nullopt,
                        DeploymentMethod{DeploymentMethod::Kubectl{std::move(path), std::move(sha)}}};
    }
    Operator chart_operator(const std::string& repository, std::optional<json> values = std::nullopt) const {
        return Operator{"cnpg", "0.21.0", "cnpg-system", std::move(values),
                        DeploymentMethod{DeploymentMethod::Helm{{ChartLocation::Repository{*util::Url::parse(repository)}}}}};
    }
    // Defaults except for the certificate authority, which lets the install verify the local https
    // server's certificate. Tests that download nothing can leave the options out.
    OperatorInstallOptions options() const {
        OperatorInstallOptions o;
        o.ca_file = ca.ca_cert().string();
        return o;
    }
    // Adds one failure per leftover entry so that its path is printed, then returns the plain
    // answer for the caller's own expectation.
    bool tmp_is_empty() const {
        for (const auto& e : fs::directory_iterator(tmp.path)) ADD_FAILURE() << "left behind: " << e.path();
        return fs::is_empty(tmp.path);
    }

    // Made before the temporary folder is switched to `tmp`, which must end up empty.
    qv_test::FakeCli cli, second_cli;
    qv_test::TempDir tmp, files;
    // Declared after the folders and so destroyed before them, since members are destroyed in
    // reverse order.
    qv_test::EnvGuard env;
    qv_test::TestCa ca;
    context::InstallContext context;
    fs::path manifest;
};

TEST_F(OperatorInstall, AManifestIsAppliedThenItsRolloutAwaitedEachWithItsOwnKubeconfig) {
    fs::remove(cli.bin() / "helm");  // the manifest kind never needs helm
    env.set("PATH", cli.bin().string());
    qv_test::LogCapture logs;
    auto done = install_operator(manifest_operator(manifest.string()), context);
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    const auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The whole argument list is compared, so an added, dropped or reordered option fails here.
    EXPECT_EQ(runs[0]["argv"], json(Args{"--context", "prod", "apply", "--server-side", "-f", manifest.string()}));
    EXPECT_EQ(runs[1]["argv"], json(Args{"--context", "prod", "rollout", "status", "-w", "deployment/queue-operator",
                                         "--namespace=ops"}));
    for (const auto& run : runs) {
        // `exists`, `mode` and `text` were recorded while kubectl ran; the last check in this loop
        // looks at the disk now. Together they show the file was there for the call, readable by
        // its owner only, and deleted afterwards.
        EXPECT_TRUE(run["kubeconfig"]["exists"].get<bool>());
        EXPECT_EQ(run["kubeconfig"]["mode"], "600");
        EXPECT_NE(run["kubeconfig"]["text"].get<std::string>().find("server: https://10.0.0.1:6443"), std::string::npos);
        EXPECT_FALSE(fs::exists(run["kubeconfig"]["path"].get<std::string>()));
    }
    // Different paths show that each kubectl call had a kubeconfig of its own rather than one
    // shared by both.
    EXPECT_NE(runs[0]["kubeconfig"]["path"], runs[1]["kubeconfig"]["path"]);
    EXPECT_TRUE(tmp_is_empty());
    const std::string target = "installer_commons::executors::tasks::product::models::operator: ";
    EXPECT_EQ(logs.records(), (std::vector<std::string>{
                                  "info " + target + "Applying operator manifest via kubectl: " + manifest.string(),
                                  "info " + target + "Successfully applied operator manifest via kubectl",
                                  "info " + target + "Waiting for deployment 'queue-operator' to be ready in namespace 'ops'...",
                                  "info " + target + "Deployment 'queue-operator' is ready in namespace 'ops'",
                              }));
}

TEST_F(OperatorInstall, AFailedOrHungRolloutIsAWarningOnly) {
    // Each behaviour is paired with the full warning it must cause. The first carries kubectl's
    // stderr unchanged, trailing newline included; the second has no stderr to quote, so it
    // reports the time limit instead.
    const std::pair<json, std::string> cases[] = {
        {{{"exit", 1}, {"stderr", "error: deployments.apps \"queue-operator\" not found\n"}},
         "warning installer_commons::executors::tasks::product::models::operator: Deployment 'queue-operator' rollout "
         "status check failed: error: deployments.apps \"queue-operator\" not found\n"},
        {{{"hang", true}},
         "warning installer_commons::executors::tasks::product::models::operator: Deployment 'queue-operator' rollout "
         "status check failed: not ready after 1 seconds"},
    };
    for (const auto& [behaviour, warning] : cases) {
        SCOPED_TRACE(behaviour.dump());
        cli.behave("rollout status", behaviour);
        qv_test::LogCapture logs;
        auto o = options();
        // Keeps the hanging case short, and is the source of the "1 seconds" in its expected
        // warning.
        o.rollout_time_limit = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        auto done = install_operator(manifest_operator(manifest.string()), context, o);
        ASSERT_TRUE(done.has_value()) << done.error().chain();
        // A loose bound: far above the one-second limit to allow for a slow machine, yet below the
        // default of 300 seconds, so ignoring the option would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(logs.matching("rollout status check failed"), std::vector<std::string>{warning});
        EXPECT_TRUE(tmp_is_empty());
    }
    // The loop overrides the limit, so the default is checked separately.
    EXPECT_EQ(OperatorInstallOptions{}.rollout_time_limit, std::chrono::seconds(300));
}

TEST_F(OperatorInstall, ManifestFailures) {
    cli.behave("apply", {{"exit", 1}, {"stderr", "error: unable to recognize \"x\": no matches for kind\n"}});
    EXPECT_EQ(install_operator(manifest_operator(manifest.string()), context).error().chain(),
              "kubectl apply failed: error: unable to recognize \"x\": no matches for kind\n");
    EXPECT_EQ(cli.runs().size(), 1u);  // no rollout wait after a failed apply
    EXPECT_TRUE(tmp_is_empty());

    fs::remove(cli.bin() / "kubectl");
    env.set("PATH", cli.bin().string());
    EXPECT_EQ(install_operator(manifest_operator(manifest.string()), context).error().chain(), "kubectl binary not found in PATH");
    EXPECT_TRUE(tmp_is_empty());

    // kubectl is still absent here, yet the error names the cluster, which pins the order: the
    // context is checked before the program is looked up.
    context.state.kubernetes_cluster.reset();
    EXPECT_EQ(install_operator(manifest_operator(manifest.string()), context).error().chain(),
              "Kubernetes cluster not found in context");
}

TEST_F(OperatorInstall, ADownloadedManifestIsCheckedAndAppliedFromAPrivateCopy) {
    // The server keeps its own files outside the folder that must end up empty.
    const auto started = [&] {
        // The guard lives only inside this lambda, so TMPDIR is unset just while the server is
        // constructed. The server is returned by pointer because it has to outlive the lambda.
        qv_test::EnvGuard outside;
        outside.unset("TMPDIR");
        return std::make_unique<qv::test::HttpRecorder>(
            json{{"GET /queue-operator.yaml", {{"status", 200}, {"body", manifest_text}}},
                 {"GET /gone.yaml", {{"status", 404}, {"body", "nope"}}}},
            ca.server_cert().string(), ca.server_key().string());
    }();
    auto& server = *started;
    const std::string source = server.url("/queue-operator.yaml");
    // A precondition of the test: a plain http address would be refused for its scheme, before any
    // download.
    ASSERT_EQ(source.rfind("https://", 0), 0u) << source;
    auto done = install_operator(manifest_operator(source, sha256_of(manifest_text)), context, options());
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    const auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 2u);
    const auto applied = runs[0]["files"][0];
    EXPECT_EQ(applied["text"], manifest_text);
    EXPECT_EQ(applied["mode"], "600");
    // Index 5 is the value after -f in "--context prod apply --server-side -f path". It must be
    // the private copy that was recorded, not the URL.
    EXPECT_EQ(runs[0]["argv"][5], applied["path"]);
    EXPECT_NE(applied["path"], source);
    EXPECT_TRUE(tmp_is_empty());

    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> sha;
        std::string error;
    };
    // Well formed but wrong: 64 hexadecimal digits pass the format check, so the failure comes
    // from comparing the digests.
    const std::string other = std::string(64, 'a');
    // Each case has one reason to fail. The plain http case carries the right checksum, so only
    // its scheme can be at fault, and the missing file fails on its 404 status before its checksum
    // matters.
    const Case refused[] = {
        {"no checksum", source, std::nullopt,
         "Refusing operator manifest '" + source + "' of operator 'queue-operator': a manifest URL needs its SHA-256 in "
         "`kubectl_yaml_sha256`"},
        {"plain http", "http://127.0.0.1:1/x.yaml", sha256_of(manifest_text),
         "Refusing operator manifest 'http://127.0.0.1:1/x.yaml' of operator 'queue-operator': only https URLs are downloaded"},
        {"not a checksum", source, "abc", "Invalid `kubectl_yaml_sha256` of operator 'queue-operator': expected 64 hexadecimal digits"},
        {"another checksum", source, other,
         "Operator manifest '" + source + "' does not match its SHA-256: expected " + other + ", got " + sha256_of(manifest_text)},
        {"missing", server.url("/gone.yaml"), other,
         "Failed to download operator manifest '" + server.url("/gone.yaml") + "': 404 Not Found"},
        {"local file with another checksum", manifest.string(), other,
         "Operator manifest '" + manifest.string() + "' does not match its SHA-256: expected " + other + ", got " +
             sha256_of(manifest_text)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = install_operator(manifest_operator(c.source, c.sha), context, options());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(cli.runs().size(), 2u);  // kubectl never ran
        EXPECT_TRUE(tmp_is_empty());
    }
    // Nothing refused before the download reached the server.
    EXPECT_EQ(server.requests().size(), 3u);

    // An upper-case checksum of a local file is the same checksum; the checked copy is applied.
    std::string upper = sha256_of(manifest_text);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(install_operator(manifest_operator(manifest.string(), upper), context, options()).has_value());
    // Index 2 is this apply: the first install made runs 0 and 1, and the refused cases added
    // none.
    EXPECT_EQ(cli.runs()[2]["files"][0]["text"], manifest_text);
    EXPECT_NE(cli.runs()[2]["files"][0]["path"], manifest.string());
}

TEST_F(OperatorInstall, ACatalogueTextStartingWithADashIsRefused) {
    const auto refused = [](const std::string& what, const std::string& value) {
        return "Refusing " + what + " '" + value + "': a value starting with '-' would be read as an option";
    };
    struct Case {
        const char* name;
        Operator op;
        std::string error;
    };
    // Each variant starts from a valid operator and spoils one field, so the error can only come
    // from that field.
    auto by_name = manifest_operator(manifest.string());
    by_name.name = "--all";
    auto by_namespace = chart_operator("https://charts.example.com");
    by_namespace.namespace_ = "-A";
    auto by_version = chart_operator("https://charts.example.com");
    by_version.version = "--devel";
    const Case cases[] = {
        {"operator name", by_name, refused("operator name", "--all")},
        {"operator namespace", by_namespace, refused("operator namespace", "-A")},
        {"operator version", by_version, refused("operator version", "--devel")},
        {"manifest path", manifest_operator("--prune"), refused("manifest path", "--prune")},
        {"local chart", Operator{"cnpg", "1", "n", std::nullopt, DeploymentMethod{DeploymentMethod::Helm{{ChartLocation::Local{"-x"}}}}},
         refused("chart reference", "-x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = install_operator(c.op, context);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Listing repositories changes nothing, so it may happen before a refusal; any other command,
    // such as an apply, a repo add or an install, fails the test.
    for (const auto& args : cli.commands()) EXPECT_EQ(args, (Args{"repo", "list", "--output", "json"}));
}

TEST_F(OperatorInstall, AChartIsReleasedAfterItsRepositoryIsRegisteredOnce) {
    fs::remove(cli.bin() / "kubectl");  // the chart kind never needs kubectl
    env.set("PATH", cli.bin().string());
    ASSERT_TRUE(install_operator(chart_operator("https://Charts.Example.com"), context).has_value());
    auto all = cli.commands();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0], (Args{"repo", "list", "--output", "json"}));
    EXPECT_EQ(all[1], (Args{"repo", "add", "charts-example-com", "https://charts.example.com/"}));
    EXPECT_EQ(all[2], (Args{"repo", "update"}));
    // The values file has an unpredictable temporary path, so slot 9 is copied from the actual
    // call and only its position after --values is tested. Its content is checked next: an
    // operator without values gets a file holding JSON null.
    EXPECT_EQ(all[5], (Args{"install", "cnpg", "charts-example-com/cnpg", "--namespace", "cnpg-system", "--create-namespace",
                            "--version", "0.21.0", "--values", all[5][9], "--wait", "--timeout", "300s"}));
    EXPECT_EQ(cli.runs()[5]["files"][0]["text"], "null");

    // Registered already, under another name: not added again, still named after the URL's host.
    auto& second = second_cli;
    second.add_repository("cloudnative", "https://charts.example.com/");
    env.set("PATH", second.bin().string());
    auto op = chart_operator("https://charts.example.com", json{{"replicas", 1}});
    ASSERT_TRUE(install_operator(op, context).has_value());
    all = second.commands();
    // Two calls fewer than the six above. The last one, index 3, is the install, and its argument
    // 2 is the chart reference.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3][2], "charts-example-com/cnpg");
    EXPECT_EQ(second.runs()[3]["files"][0]["text"], R"({"replicas":1})");
    EXPECT_TRUE(tmp_is_empty());

    second.behave("repo list", {{"exit", 1}, {"stderr", "Error: cannot read\n"}});
    EXPECT_EQ(install_operator(op, context).error().message(), "Failed to list Helm repositories: Error: cannot read\n");
    auto no_host = chart_operator("file:///srv/charts");
    // Drops the failing "repo list" set just above, so the missing host is the only error left to
    // report.
    fs::remove(second.state() / "behaviour.json");
    EXPECT_EQ(install_operator(no_host, context).error().message(),
              "Invalid repository URL: missing host in file:///srv/charts");
}

}  // namespace
