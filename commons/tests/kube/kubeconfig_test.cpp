/*
 * Feeds kubeconfig text, credential plugin answers and small shell-script plugins to the kube
 * library, then checks the resulting settings or the exact error text. Most kubeconfig cases paste
 * indented fragments into a template with one cluster, one user and one context. The plugin tests
 * share a fixture that writes a script into a temporary folder and points a ClientConfig at it;
 * the last one connects to a local API server, so the plugin's certificate serves in a real TLS
 * handshake. Errors are compared whole, so a new wording in the library needs the same change
 * here.
 */
#include "kube/kubeconfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "installer/utils/ssh/log_capture.h"
#include "kube/exec_credential.h"
#include "support/env_guard.h"
#include "support/kube_api_server.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/log.h"

using namespace installer_commons;

namespace {

// Both fragments go in as they are, so each line needs four spaces of indent and a closing newline
// to land inside `cluster:` or `user:`. An empty user fragment leaves `user:` with a null value. A
// user fragment may also dedent and open another list entry, because the users list runs on until
// `contexts:`.
std::string config_with(const std::string& cluster, const std::string& user) {
    return "current-context: lab\n"
           "clusters:\n- name: lab\n  cluster:\n    server: https://127.0.0.1:6443\n" + cluster +
           "users:\n- name: lab\n  user:\n" + user +
           "contexts:\n- name: lab\n  context:\n    cluster: lab\n    user: lab\n";
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next one can read it.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(Kubeconfig, SettingsAndCredentialsByTheStandardRules) {
    qv_test::TempDir tmp;
    write(tmp.path / "ca.pem", "CA FROM FILE");
    write(tmp.path / "token", "file-token\n");
    write(tmp.path / "client.pem", "CERT");
    write(tmp.path / "client.key", "KEY");
    // Relative paths resolve against tmp.path, and nullopt leaves the choice of context to
    // current-context, here `lab`.
    auto read = [&](const std::string& cluster, const std::string& user) {
        return kube::client_config_from_kubeconfig_text(config_with(cluster, user), tmp.path, "test", std::nullopt);
    };

    // Relative paths count from the kubeconfig's folder; -data wins over the file.
    auto files = read("    certificate-authority: ca.pem\n    tls-server-name: api.internal\n    proxy-url: http://proxy:3128\n"
                      "    disable-compression: true\n",
                      "    tokenFile: token\n    client-certificate: client.pem\n    client-key: client.key\n"
                      "    as: auditor\n    as-groups: [a, b]\n");
    ASSERT_TRUE(files.has_value()) << files.error().chain();
    EXPECT_EQ(files->ca_pem, "CA FROM FILE");
    EXPECT_EQ(files->tls_server_name, "api.internal");
    EXPECT_EQ(files->proxy_url, "http://proxy:3128");
    EXPECT_TRUE(files->disable_compression);
    // The file ends in a newline, which must not become part of the token.
    EXPECT_EQ(files->bearer_token->expose(), "file-token");
    EXPECT_EQ(files->client_cert_pem, "CERT");
    EXPECT_EQ(files->client_key_pem->expose(), "KEY");
    EXPECT_EQ(files->impersonate_user, "auditor");
    EXPECT_EQ(files->impersonate_groups, (std::vector<std::string>{"a", "b"}));

    // The token follows the same precedence as the CA: inline `token` wins over `tokenFile`,
    // although that file exists and holds another value.
    auto data = read("    certificate-authority: ca.pem\n    certificate-authority-data: " + util::base64_encode("CA DATA") + "\n",
                     "    token: inline\n    tokenFile: token\n");
    ASSERT_TRUE(data.has_value()) << data.error().chain();
    EXPECT_EQ(data->ca_pem, "CA DATA");
    EXPECT_EQ(data->bearer_token->expose(), "inline");
    // The cluster fragment does not mention the key, so this checks the default: certificate
    // verification stays on.
    EXPECT_FALSE(data->insecure_skip_tls_verify);

    // An auth-provider is accepted when it is oidc with an id-token, which becomes the bearer
    // token; gcp is refused in the table below.
    auto oidc = read("", "    auth-provider:\n      name: oidc\n      config:\n        id-token: id-tok\n");
    ASSERT_TRUE(oidc.has_value()) << oidc.error().chain();
    EXPECT_EQ(oidc->bearer_token->expose(), "id-tok");

    // The first two members are fragments for config_with(); `error` is the full text expected
    // from chain().
    struct Bad {
        std::string cluster, user, error;
    };
    // Each row leaves one fragment empty, so the fault lies in the other. The quoted "yes" is a
    // YAML string, not a boolean. client.pem was written above, so that row fails for the lack of
    // a key and not for an unreadable file; missing.pem must stay unwritten, and the last row
    // relies on no program of that name being on PATH.
    const Bad bad[] = {
        {"    insecure-skip-tls-verify: true\n    certificate-authority-data: " + util::base64_encode("x") + "\n", "",
         "cluster \"lab\" sets insecure-skip-tls-verify together with a certificate authority"},
        {"    insecure-skip-tls-verify: \"yes\"\n", "", "insecure-skip-tls-verify of cluster \"lab\" must be true or false"},
        {"    certificate-authority-data: not*base64\n", "", "certificate-authority-data of cluster \"lab\" is not base64"},
        {"    certificate-authority: missing.pem\n", "",
         "cannot read certificate-authority " + (tmp.path / "missing.pem").string() + ": No such file or directory"},
        {"", "    client-certificate: client.pem\n",
         "user \"lab\" has a client certificate but no client-key or client-key-data"},
        {"", "    token: t\n    username: u\n    password: p\n", "user \"lab\" sets both a token and a username/password"},
        {"", "    auth-provider:\n      name: gcp\n",
         "user \"lab\" uses the auth-provider \"gcp\", which is not supported; use an exec credential plugin instead"},
        {"", "    exec:\n      apiVersion: client.authentication.k8s.io/v1alpha1\n      command: x\n",
         "the exec section of user \"lab\" asks for the unsupported apiVersion \"client.authentication.k8s.io/v1alpha1\""},
        {"", "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: no-such-plugin-anywhere\n",
         "the exec section of user \"lab\": the program \"no-such-plugin-anywhere\" is not on PATH"},
    };
    for (const auto& b : bad) {
        // Names the failing row by its expected error, since the assertions below look the same
        // for each row.
        SCOPED_TRACE(b.error);
        auto result = read(b.cluster, b.user);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), b.error);
    }
}

TEST(Kubeconfig, ContextsClustersAndUsers) {
    // The text opens with a UTF-8 byte order mark, which the reader must accept. The literal is
    // split after it because the `c` of `current-context` is a hex digit and would otherwise be
    // read as part of the last escape. Cluster `c` is listed twice, `bare` has no details, and the
    // user `ghost` has no entry.
    const std::string text = "\xEF\xBB\xBF" "current-context: a\n"
                             "clusters:\n- name: c\n  cluster:\n    server: https://first:6443\n"
                             "- name: c\n  cluster:\n    server: https://second:6443\n"
                             "- name: bare\n"
                             "contexts:\n- name: a\n  context:\n    cluster: c\n    user: ghost\n    namespace: apps\n"
                             "- name: lost\n  context:\n    cluster: nowhere\n- name: empty\n- name: nobody\n  context:\n    cluster: bare\n";
    auto read = [&](std::optional<std::string> context) {
        return kube::client_config_from_kubeconfig_text(text, "/k", "/k/config", context);
    };
    auto a = read(std::nullopt);
    ASSERT_TRUE(a.has_value()) << a.error().chain();
    // Of two clusters with the same name, the first one listed counts.
    EXPECT_EQ(a->server, "https://first:6443");
    EXPECT_EQ(a->default_namespace, "apps");
    EXPECT_FALSE(a->bearer_token.has_value());  // the user entry is missing: no credentials

    // Each context fails at a different step: `lost` names a cluster that is not listed, `empty`
    // has no `context:` mapping, `nobody` reaches a cluster entry without a server, and `zzz` is
    // not listed itself.
    const std::pair<std::string, std::string> errors[] = {
        {"lost", "cluster \"nowhere\" of context \"lost\" not found in /k/config"},
        {"empty", "context \"empty\" in /k/config has no context details"},
        {"nobody", "cluster \"bare\" has no server"},
        {"zzz", "context \"zzz\" not found in /k/config"},
    };
    for (const auto& [context, error] : errors) {
        // An explicit context overrides current-context: `a` reads well above, so falling back to
        // it would give no error here.
        auto result = read(context);
        ASSERT_FALSE(result.has_value()) << context;
        EXPECT_EQ(result.error().chain(), error);
    }
    // This is valid YAML, but its top level is a list; the error must name the document by the
    // third argument.
    auto not_yaml = kube::client_config_from_kubeconfig_text("- a\n- b\n", "/k", "/k/config", std::nullopt);
    ASSERT_FALSE(not_yaml.has_value());
    EXPECT_EQ(not_yaml.error().chain(), "/k/config is not a kubeconfig: the document is not a mapping");
}

TEST(Kubeconfig, WhatAFetchedFileMayNotCarry) {
    // All credentials are inline, and insecure-skip-tls-verify is present but false: the check
    // must go by the value, not by the presence of the key.
    const std::string rke2_like =
        config_with("    certificate-authority-data: " + util::base64_encode("CA") + "\n    insecure-skip-tls-verify: false\n",
                    "    client-certificate-data: " + util::base64_encode("C") + "\n    client-key-data: " +
                        util::base64_encode("K") + "\n");
    EXPECT_TRUE(kube::check_untrusted_kubeconfig(rke2_like).has_value());

    // The check gets only the text, without a folder, so the files named here need not exist;
    // naming one is enough to be refused. It is stricter than the reader: an oidc auth-provider,
    // which client_config_from_kubeconfig_text() can accept, is refused here.
    const std::pair<std::string, std::string> refused[] = {
        {config_with("", "    exec:\n      command: /bin/true\n"),
         "user \"lab\" runs a credential plugin (exec), which a kubeconfig from a cluster node may not do"},
        {config_with("", "    auth-provider:\n      name: oidc\n"),
         "user \"lab\" uses an auth-provider, which a kubeconfig from a cluster node may not do"},
        {config_with("    insecure-skip-tls-verify: true\n", ""),
         "cluster \"lab\" turns off the server certificate check (insecure-skip-tls-verify), which a kubeconfig from a "
         "cluster node may not do"},
        {config_with("    proxy-url: http://127.0.0.1:3128\n", ""),
         "cluster \"lab\" sends the API traffic through a proxy (proxy-url), which a kubeconfig from a cluster node may "
         "not do"},
        {config_with("    certificate-authority: /etc/ssl/private/ca.pem\n", ""),
         "cluster \"lab\" names a local file (certificate-authority), which a kubeconfig from a cluster node may not do"},
        {config_with("", "    tokenFile: /root/.ssh/id_rsa\n"),
         "user \"lab\" names a local file (tokenFile), which a kubeconfig from a cluster node may not do"},
        {config_with("", "    client-key: ../key.pem\n"),
         "user \"lab\" names a local file (client-key), which a kubeconfig from a cluster node may not do"},
        // Entries outside the current context count too: a fetched file may be merged whole.
        {config_with("", "    token: t\n- name: other\n  user:\n    exec:\n      command: sh\n"),
         "user \"other\" runs a credential plugin (exec), which a kubeconfig from a cluster node may not do"},
    };
    for (const auto& [text, error] : refused) {
        auto result = kube::check_untrusted_kubeconfig(text);
        ASSERT_FALSE(result.has_value()) << error;
        EXPECT_EQ(result.error().chain(), error);
    }
}

// ---------------------------------------------------------------------------------------------
// Credential plugins

namespace {

// Gives each test a temporary folder and a way to run a shell script as its credential plugin.
class CredentialPlugin : public ::testing::Test {
protected:
    // The script always has the same path, so a second call in one test replaces the script that
    // an earlier config points at. Its file name is why the errors below say "credential plugin
    // plugin".
    kube::ClientConfig with_plugin(const std::string& body, std::string api_version = "client.authentication.k8s.io/v1") {
        const auto script = tmp.path / "plugin";
        // The temporary stream closes at the end of this statement, before the script is run;
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\n" << body;
        // A file made by a stream has no execute permission, so it is granted here.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        kube::ClientConfig config;
        config.server = "https://127.0.0.1:6443";
        config.exec = kube::ExecConfig{std::move(api_version), script, {}, {}, false, ""};
        return config;
    }
    // gtest builds a new fixture object for each test, so no script or answer file carries over
    // from one test to the next.
    qv_test::TempDir tmp;
};

}  // namespace

TEST_F(CredentialPlugin, ItsAnswers) {
    // Holds the leading members without braces, so that each case adds its own status, or none,
    // and closes the object itself.
    const std::string v1 = R"("apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential")";
    auto token = kube::read_exec_credential("{" + v1 + R"(,"status":{"token":"t","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
                                            "client.authentication.k8s.io/v1");
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(token->token->expose(), "t");
    // 2030-01-01T00:00:00Z is 1893456000; one day (86400) and 03:04:05 (11045) more make
    // 1893553445. The Z must be read as UTC, whatever the local time zone.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*token->expiry), 1893553445);
    auto cert = kube::read_exec_credential("{" + v1 + R"(,"status":{"clientCertificateData":"C","clientKeyData":"K"}})",
                                           "client.authentication.k8s.io/v1");
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->client_cert_pem, "C");
    EXPECT_EQ(cert->client_key_pem->expose(), "K");

    // The first row carries a usable token, so only its apiVersion is at fault: the answer must
    // have the very version that was asked for. A certificate and its key count only as a pair,
    // and a bad expiry spoils an otherwise good token.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t"}})",
         "the credential plugin answered with apiVersion \"client.authentication.k8s.io/v1beta1\" instead of "
         "\"client.authentication.k8s.io/v1\""},
        {"{" + v1 + "}", "the credential plugin's answer has no status"},
        {"{" + v1 + R"(,"status":{"clientCertificateData":"C"}})",
         "the credential plugin gave a client certificate without its key, or a key without its certificate"},
        {"{" + v1 + R"(,"status":{}})", "the credential plugin gave neither a token nor a client certificate"},
        {"{" + v1 + R"(,"status":{"token":"t","expirationTimestamp":"tomorrow"}})",
         "the credential plugin's expirationTimestamp is not an RFC 3339 time"},
        {"token=t", "the credential plugin did not print a JSON object"},
    };
    for (const auto& [output, error] : bad) {
        auto result = kube::read_exec_credential(output, "client.authentication.k8s.io/v1");
        ASSERT_FALSE(result.has_value()) << error;
        EXPECT_EQ(result.error().message(), error);
    }
}

TEST_F(CredentialPlugin, FailuresNeverQuoteWhatItPrinted) {
    struct Case {
        std::string body;
        std::chrono::milliseconds limit;
        std::string error;
    };
    // The first script prints a token to stdout and a secret to stderr, yet its exit status
    // decides. The second ends well but prints no JSON. In the third, `exec` makes sleep take the
    // place of the shell, so the process that runs into the 300 ms limit is the sleep itself.
    const Case cases[] = {
        {"echo 'leaked-secret' >&2\necho '{\"token\":\"leaked-secret\"}'\nexit 3\n", std::chrono::seconds(60),
         "credential plugin plugin: it ended with exit status 3"},
        {"echo 'leaked-secret'\n", std::chrono::seconds(60),
         "credential plugin plugin: the credential plugin did not print a JSON object"},
        {"exec sleep 30\n", std::chrono::milliseconds(300), "credential plugin plugin: no answer within 300 ms; it was stopped"},
    };
    // At trace level the capture also sees the most detailed log lines, where plugin output would
    // be likeliest to turn up.
    log::set_filter("trace");
    qv_test::LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto config = with_plugin(c.body);
        config.timeouts.exec = c.limit;
        auto result = kube::run_exec_plugin(config);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
    }
    // This script prints nothing, so judging its output would give the "did not print a JSON
    // object" error. The different message shows that interactiveMode decides first.
    auto always = with_plugin("exit 0\n");
    always.exec->interactive_mode = "Always";
    auto refused = kube::run_exec_plugin(always);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "credential plugin plugin: it needs an interactive terminal (interactiveMode Always), which the installer does "
              "not have");
    log::set_filter("info");
    // The error texts were compared whole above; this covers the other way out, the log.
    EXPECT_TRUE(capture.matching("leaked-secret").empty());
}

TEST_F(CredentialPlugin, AClientCertificateFromThePluginIsTheTlsIdentity) {
    // The server asks for a client certificate, and the config itself holds none, so the identity
    // has to come from the plugin.
    qv_test::KubeApiServer api({.require_client_certificate = true});
    qv_test::EnvGuard env;
    env.set("SSL_CERT_FILE", api.ca_file().string());
    nlohmann::json status{{"clientCertificateData", qv_test::read_text(api.client_cert())},
                          {"clientKeyData", qv_test::read_text(api.client_key())}};
    nlohmann::json answer{{"apiVersion", "client.authentication.k8s.io/v1beta1"}, {"kind", "ExecCredential"}, {"status", status}};
    // The answer goes through a file because JSON writes the PEM line breaks as `\n`, which the
    // echo of some shells would turn into real line breaks; cat passes the bytes on unchanged.
    write(tmp.path / "answer.json", answer.dump());
    // After answering, the script saves KUBERNETES_EXEC_INFO to `info`. That file shows both what
    // the plugin was told and that it ran at all.
    auto config = with_plugin("cat '" + (tmp.path / "answer.json").string() + "'\nprintf '%s' \"$KUBERNETES_EXEC_INFO\" > '" +
                                  (tmp.path / "info").string() + "'\n",
                              "client.authentication.k8s.io/v1beta1");
    // Replaces the fixed address from with_plugin(), which nothing in this test serves.
    config.server = api.url();
    // Asks for the cluster's details in KUBERNETES_EXEC_INFO; `spec.cluster.server` is checked
    // below.
    config.exec->provide_cluster_info = true;
    auto client = kube::KubeClient::create(config);
    ASSERT_TRUE(client.has_value());
    auto version = client->version();
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ(api.requests().back()["client_cn"], "installer-test");
    const auto info = nlohmann::json::parse(qv_test::read_text(tmp.path / "info"));
    EXPECT_EQ(info["spec"]["cluster"]["server"], api.url());
    // The credential is kept for the client's life: a second request runs no plugin.
    std::filesystem::remove(tmp.path / "info");
    ASSERT_TRUE(client->version().has_value());
    // Another run of the script would have written `info` again, so its absence proves that the
    // credential was reused.
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "info"));
}
