/*
 * Turns cluster records into a kubeconfig path with a context name, and into working API clients,
 * and checks both results. A token or client-certificate record is written to a temporary
 * kubeconfig that is deleted with its last owner, while a record that names a kubeconfig file is
 * used in place and never gets an owner. Clients are opened from the same kinds of record against
 * two loopback API servers, one asking for a token and one for a client certificate. The
 * environment is shared state: TMPDIR decides where temporary files go and SSL_CERT_FILE whom a
 * client trusts, so tests set them before the call they affect. Failures are compared by kind, by
 * shown text and by cause.
 */
#include "executors/tasks/kubeconfig/models/cluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

#include "executors/tasks/product/models/helm_standin.h"
#include "kube/kubeconfig.h"
#include "support/env_guard.h"
#include "support/kube_api_server.h"
#include "support/temp_dir.h"
#include "util/base64.h"

using namespace installer_commons;
using executors::tasks::kubeconfig::models::kubeconfig_for_cluster;
using helm_test::read_file;

namespace {

// TMPDIR points at a folder that starts empty for each test, so a check that it is empty at the
// end proves that no temporary kubeconfig was left behind.
class TempKubeconfig : public ::testing::Test {
protected:
    void SetUp() override { env.set("TMPDIR", tmp.path.string()); }
    helm_test::TempDir tmp;
    qv_test::EnvGuard env;
};

}  // namespace

TEST_F(TempKubeconfig, DocumentsForTokenAndClientCertificate) {
    struct Case {
        config::KubernetesCluster cluster;
        std::string context;
        std::string document;
    };
    const Case cases[] = {
        {{"prod", "https://top-level.example", config::ServiceAccountToken{"https://10.0.0.1:6443", util::SecretString("tok")}},
         "prod",
         "clusters:\n- name: prod\n  cluster:\n    server: https://10.0.0.1:6443\n"
         "users:\n- name: prod\n  user:\n    token: tok\n"
         "contexts:\n- name: prod\n  context:\n    cluster: prod\n    user: prod\n"
         "current-context: prod\nkind: Config\napiVersion: v1\n"},
        {{"", "", config::ClientCertificate{"https://api:6443", "/pki/client.crt", util::SecretString("/pki/client.key")}},
         "temp-context",
         "clusters:\n- name: temp-context\n  cluster:\n    server: https://api:6443\n"
         "users:\n- name: temp-context\n  user:\n    client-certificate: /pki/client.crt\n    client-key: /pki/client.key\n"
         "contexts:\n- name: temp-context\n  context:\n    cluster: temp-context\n    user: temp-context\n"
         "current-context: temp-context\nkind: Config\napiVersion: v1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        // The handle is local to the loop body, so its file is deleted at the end of each round;
        // the check after the loop relies on that.
        auto handle = kubeconfig_for_cluster(c.cluster);
        ASSERT_TRUE(handle.has_value()) << handle.error().display();
        EXPECT_EQ(handle->context, c.context);
        ASSERT_NE(handle->temp_file, nullptr);
        EXPECT_EQ(handle->temp_file->path(), handle->path);
        // The comparison is byte for byte, so the order of the keys counts as well as their
        // values.
        EXPECT_EQ(read_file(handle->path), c.document);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

// Two handles for an equal record must not share a file, or dropping one would take the other's
// kubeconfig away.
TEST_F(TempKubeconfig, PrivateUniqueFilesThatGoWithTheirHandle) {
    const config::KubernetesCluster cluster{"c", "", config::ServiceAccountToken{"https://x", util::SecretString("t")}};
    auto first = kubeconfig_for_cluster(cluster);
    auto second = kubeconfig_for_cluster(cluster);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->path, second->path);
    EXPECT_EQ(first->path.parent_path(), tmp.path);
    // A leading dot, ".tmp", six letters or digits that make the name unique, and the .yaml
    // ending.
    EXPECT_TRUE(std::regex_match(first->path.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6}\.yaml)")));
    struct stat st{};
    ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
    // The mask 0777 drops the file-type bits from st_mode and keeps the permissions. 0600 is read
    // and write for the owner alone, needed because the document holds the token in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto kept = second->path;
    // Destroying the owner deletes the file, while the path in the handle stays readable and can
    // still be tested.
    first->temp_file.reset();
    EXPECT_FALSE(std::filesystem::exists(first->path));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(TempKubeconfig, AKubeconfigFileRecordWritesNothingAndNamesTheContextItsCheckUses) {
    // A context "default" for another cluster beside the current one: a record without a
    // context means the file's current context, for helm and kubectl as for the API client.
    const auto file = tmp.path / "operator-config";
    std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: work\n"
                           "clusters:\n- name: work\n  cluster: {server: 'https://127.0.0.1:6443'}\n"
                           "- name: other\n  cluster: {server: 'https://127.0.0.2:6443'}\n"
                           "contexts:\n- name: work\n  context: {cluster: work, user: u}\n"
                           "- name: default\n  context: {cluster: other, user: u}\n"
                           "users:\n- name: u\n  user: {token: t}\n";
    // Its one context is called "default", yet the file names no current context. The refusal
    // below shows that "default" is not used as a fallback.
    std::ofstream(tmp.path / "no-current") << "apiVersion: v1\nkind: Config\n"
                                              "contexts:\n- name: default\n  context: {cluster: other}\n";
    auto handle = kubeconfig_for_cluster({"c", "", config::KubeconfigFile{file, std::nullopt, nullptr}});
    ASSERT_TRUE(handle.has_value()) << handle.error().debug();
    EXPECT_EQ(handle->path, file);
    EXPECT_EQ(handle->context, "work");
    // No owner means that dropping the handle leaves the operator's file alone; a temporary file
    // would be deleted at this point.
    EXPECT_EQ(handle->temp_file, nullptr);
    // A context named in the record goes before the file's own: the result is "default" although
    // current-context is "work".
    auto named = kubeconfig_for_cluster({"c", "", config::KubeconfigFile{file, "default", nullptr}});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->context, "default");
    // The API client of the same record talks to the current context's cluster.
    auto client_settings = installer_commons::kube::client_config_from_kubeconfig(file, std::nullopt);
    ASSERT_TRUE(client_settings.has_value());
    EXPECT_EQ(client_settings->server, "https://127.0.0.1:6443");

    // The causes are compared by their beginning, because the chain may go on with more detail,
    // such as the system's reason for a file that cannot be read.
    const struct {
        std::filesystem::path path;
        std::string cause;
    } refused[] = {
        {tmp.path / "no-current", (tmp.path / "no-current").string() + " has no current-context and no context was chosen"},
        {tmp.path / "missing", "cannot read kubeconfig " + (tmp.path / "missing").string()},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.path);
        auto failed = kubeconfig_for_cluster({"c", "", config::KubeconfigFile{row.path, std::nullopt, nullptr}});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().display(), "Kubeconfig error");
        // Has to stop the test when there is no cause, since the next line dereferences it.
        ASSERT_NE(failed.error().cause(), nullptr);
        EXPECT_TRUE(failed.error().cause()->chain().starts_with(row.cause)) << failed.error().cause()->chain();
    }
    // The test's own two files are removed by hand, so that anything still in the folder would be
    // something kubeconfig_for_cluster wrote.
    std::filesystem::remove(file);
    std::filesystem::remove(tmp.path / "no-current");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST_F(TempKubeconfig, AnUnwritableFolderIsAnIoError) {
    // Replaces the fixture's value with a folder that was never created. The call must report this
    // and neither create the folder nor fall back to another place.
    env.set("TMPDIR", (tmp.path / "missing").string());
    auto handle = kubeconfig_for_cluster({"c", "", config::ServiceAccountToken{"https://x", util::SecretString("t")}});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().to_error().chain(), "I/O error: No such file or directory");
}

// Follows the owner count. After the first record is built, `shared` and the record make two;
// resetting `shared` leaves one, the copy makes two again, and resetting `first` leaves one, so
// the file still exists. Resetting `second` brings the count to zero and deletes it.
TEST_F(TempKubeconfig, AFileHeldByRecordCopiesGoesWithTheLastOne) {
    auto handle = kubeconfig_for_cluster({"c", "", config::ServiceAccountToken{"https://x", util::SecretString("t")}});
    ASSERT_TRUE(handle.has_value());
    const auto path = handle->path;
    // Moving the unique owner out empties handle->temp_file, so the end of the handle no longer
    // affects the file.
    std::shared_ptr<const config::KubeconfigTempFile> shared(std::move(handle->temp_file));
    std::optional<config::KubernetesCluster> first{{"c", "", config::KubeconfigFile{path, "c", shared}}};
    shared.reset();
    std::optional<config::KubernetesCluster> second = first;
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---------------------------------------------------------------------------------------------
// Opening clients

namespace {

using executors::tasks::kubeconfig::models::ClusterError;
using executors::tasks::kubeconfig::models::create_kube_client;
using executors::tasks::kubeconfig::models::kube_client_error;

std::string b64(const std::string& text) { return util::base64_encode(text); }

// A kubeconfig with one context "lab" for `server`; `cluster_extra` and `user` are the YAML
// lines of the cluster body (besides server) and of the user body.
std::string kubeconfig_text(const std::string& server, const std::string& cluster_extra, const std::string& user) {
    // The two extra texts are inserted as they are, so each must bring its own four-space
    // indentation and a final line break, as in "    token: s3cret-token\n". An empty
    // cluster_extra is fine and leaves the server as the only cluster line.
    return "apiVersion: v1\nkind: Config\ncurrent-context: lab\n"
           "clusters:\n- name: lab\n  cluster:\n    server: " + server + "\n" + cluster_extra +
           "users:\n- name: lab\n  user:\n" + user +
           "contexts:\n- name: lab\n  context:\n    cluster: lab\n    user: lab\n";
}

// A credential plugin stand-in: records its arguments and environment, prints a token.
std::filesystem::path write_plugin(const std::filesystem::path& dir, const std::string& status_json) {
    // The script writes its findings beside itself as argv, info and env, and a later run
    // overwrites them. Arguments go one to a line, so "lab one" on a single line proves that it
    // was not split at the blank. The quoted 'JSON' marker keeps the shell from expanding anything
    // in the reply.
    const auto script = dir / "credential-plugin";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (dir / "argv").string() << "'\n"
                          << "printf '%s' \"$KUBERNETES_EXEC_INFO\" > '" << (dir / "info").string() << "'\n"
                          << "printf '%s' \"$PLUGIN_SETTING\" > '" << (dir / "env").string() << "'\n"
                          << "cat <<'JSON'\n"
                          << R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":)"
                          << status_json << "}\nJSON\n";
    // A new file has no execute permission, and the kubeconfig names this script directly as its
    // command, so it could not be started without this step.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// One API asks for a bearer token and the other for a client certificate, so that each way of
// signing in is tried against a server that demands it. other_ca_ has signed neither server's
// certificate and serves as the wrong authority. The servers live for the whole suite, so their
// request lists keep growing from test to test.
class ClusterClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        token_api_ = new qv_test::KubeApiServer({.token = "s3cret-token"});
        cert_api_ = new qv_test::KubeApiServer({.require_client_certificate = true});
        other_ca_ = new qv_test::TestCa();
    }
    static void TearDownTestSuite() {
        delete token_api_;
        delete cert_api_;
        delete other_ca_;
    }
    // Without this a value from the caller's environment would decide which authorities a client
    // trusts.
    void SetUp() override { env.unset("SSL_CERT_FILE"); }

    // The file is closed before the path is returned. A second call with the same name replaces
    // the contents, which happens when a case builds its record again with another CA.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = tmp.path / name;
        std::ofstream(path) << text;
        return path;
    }

    static inline qv_test::KubeApiServer* token_api_ = nullptr;
    static inline qv_test::KubeApiServer* cert_api_ = nullptr;
    static inline qv_test::TestCa* other_ca_ = nullptr;
    qv_test::TempDir tmp;
    qv_test::EnvGuard env;
};

}  // namespace

// Each case runs twice: once trusting the API's own CA, where the request must arrive with the
// right identity, and once trusting a foreign CA, where it must not arrive at all. The second half
// shows that the first did not pass because checking was off.
TEST_F(ClusterClient, EachAuthMethodReachesTheApiAndAForeignServerCertificateFails) {
    const std::string token_ca = qv_test::read_text(token_api_->ca_file());
    const std::string cert_ca = qv_test::read_text(cert_api_->ca_file());
    const std::string other_ca = qv_test::read_text(other_ca_->ca_cert());
    const auto plugin = write_plugin(tmp.path, R"({"token":"s3cret-token"})");
    // The indentation fits kubeconfig_text(), which puts this text under "user:". The second
    // argument contains a blank and the variable has a fixed value, so that both can be recognized
    // in what the plugin writes down.
    const std::string plugin_user = "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " +
                                    plugin.string() + "\n      args: [\"--cluster\", \"lab one\"]\n"
                                    "      env:\n      - name: PLUGIN_SETTING\n        value: from-kubeconfig\n";
    struct Case {
        std::string name;
        // Builds the record trusting `ca_text` (kubeconfig) or `ca_file` (system roots).
        std::function<config::KubernetesCluster(const std::string& ca_text)> record;
        const qv_test::KubeApiServer* api;
        std::string expected_authorization;
        std::string expected_client;
    };
    // The first three cases put the given CA into a kubeconfig. The last two ignore it, because a
    // token or certificate record has no place for one, and depend on SSL_CERT_FILE alone. Token
    // cases expect the Authorization header and no client name; certificate cases expect the
    // reverse, with "installer-test" as the certificate's common name.
    const std::vector<Case> cases = {
        {"kubeconfig with CA data and token",
         [&](const std::string& ca) {
             return config::KubernetesCluster{
                 "lab", "", config::KubeconfigFile{write("token.yaml", kubeconfig_text(token_api_->url(),
                                                                                    "    certificate-authority-data: " + b64(ca) + "\n",
                                                                                    "    token: s3cret-token\n")),
                                                   std::nullopt, nullptr}};
         },
         token_api_, "Bearer s3cret-token", ""},
        {"kubeconfig with client certificate data",
         [&](const std::string& ca) {
             return config::KubernetesCluster{
                 "lab", "",
                 config::KubeconfigFile{
                     write("cert.yaml",
                           kubeconfig_text(cert_api_->url(), "    certificate-authority-data: " + b64(ca) + "\n",
                                           "    client-certificate-data: " + b64(qv_test::read_text(cert_api_->client_cert())) +
                                               "\n    client-key-data: " + b64(qv_test::read_text(cert_api_->client_key())) + "\n")),
                     "lab", nullptr}};
         },
         cert_api_, "", "installer-test"},
        {"kubeconfig with an exec plugin",
         [&](const std::string& ca) {
             return config::KubernetesCluster{
                 "lab", "",
                 config::KubeconfigFile{write("exec.yaml", kubeconfig_text(token_api_->url(),
                                                                           "    certificate-authority-data: " + b64(ca) + "\n",
                                                                           plugin_user)),
                                        std::nullopt, nullptr}};
         },
         token_api_, "Bearer s3cret-token", ""},
        {"service-account token",
         [&](const std::string&) {
             return config::KubernetesCluster{"lab", "",
                                              config::ServiceAccountToken{token_api_->url(), util::SecretString("s3cret-token")}};
         },
         token_api_, "Bearer s3cret-token", ""},
        {"client certificate files",
         [&](const std::string&) {
             return config::KubernetesCluster{
                 "lab", "", config::ClientCertificate{cert_api_->url(), cert_api_->client_cert().string(),
                                                      util::SecretString(cert_api_->client_key().string())}};
         },
         cert_api_, "", "installer-test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string right_ca = c.api == token_api_ ? token_ca : cert_ca;
        // Trusted: the kubeconfig's own authority, or the API's CA as the system roots.
        env.set("SSL_CERT_FILE", (c.api == token_api_ ? token_api_ : cert_api_)->ca_file().string());
        // Cases share the servers, so the number of earlier requests is taken first and later
        // counts are read against it.
        const std::size_t before = c.api->requests().size();
        auto client = create_kube_client(c.record(right_ca));
        ASSERT_TRUE(client.has_value()) << client.error().debug();
        EXPECT_EQ(client->default_namespace(), "default");
        auto version = client->version();
        ASSERT_TRUE(version.has_value()) << version.error().display();
        const auto requests = c.api->requests();
        // Exactly one more request: opening the client sends nothing, and version() sends a single
        // one. Being an ASSERT, it also guards the back() calls below.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back()["headers"].value("authorization", ""), c.expected_authorization);
        EXPECT_EQ(requests.back()["client_cn"], c.expected_client);

        // A server certificate from another authority fails the request.
        env.set("SSL_CERT_FILE", other_ca_->ca_cert().string());
        auto foreign = create_kube_client(c.record(other_ca));
        // Opening succeeds even with the wrong authority, since no connection is made yet. The
        // certificate is judged at the first request.
        ASSERT_TRUE(foreign.has_value());
        auto refused = foreign->version();
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().display().find("SSL certificate problem"), std::string::npos) << refused.error().display();
        // Still one more than at the start of the case: the TLS handshake failed, so the second
        // request never reached the API.
        EXPECT_EQ(c.api->requests().size(), before + 1);
    }
    // The plugin got its argument list unchanged and its environment.
    EXPECT_EQ(qv_test::read_text(tmp.path / "argv"), "--cluster\nlab one\n");
    EXPECT_EQ(qv_test::read_text(tmp.path / "env"), "from-kubeconfig");
    const auto info = nlohmann::json::parse(qv_test::read_text(tmp.path / "info"));
    EXPECT_EQ(info["apiVersion"], "client.authentication.k8s.io/v1");
    EXPECT_EQ(info["kind"], "ExecCredential");
    // The plugin is told that it runs without a terminal to prompt on, so it must get its token
    // without asking anyone.
    EXPECT_EQ(info["spec"]["interactive"], false);
}

TEST_F(ClusterClient, InsecureSkipTlsVerifyConnectsInTheOperatorsFileAndIsRefusedInAFetchedOne) {
    // The system roots are set to an authority that did not sign the API's certificate, so the
    // connection below can succeed only because the kubeconfig turns the check off.
    env.set("SSL_CERT_FILE", other_ca_->ca_cert().string());
    const std::string text =
        kubeconfig_text(token_api_->url(), "    insecure-skip-tls-verify: true\n", "    token: s3cret-token\n");
    auto client = create_kube_client({"lab", "", config::KubeconfigFile{write("insecure.yaml", text), std::nullopt, nullptr}});
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_TRUE(client->version().has_value());

    // The very text that just worked as the operator's file is refused here, so the difference
    // lies in where a file comes from and not in what it contains. The function takes the
    // contents, so the refusal can come before anything is written to disk.
    auto fetched = executors::tasks::kubeconfig::models::check_fetched_kubeconfig(text);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), ClusterError::Kind::InvalidKubeconfig);
    EXPECT_EQ(fetched.error().display(),
              "Invalid kubeconfig: cluster \"lab\" turns off the server certificate check (insecure-skip-tls-verify), which a "
              "kubeconfig from a cluster node may not do");
}

// No case needs a server: each record is refused while the client is being opened, before any
// connection.
TEST_F(ClusterClient, RecordsThatCannotOpenAClient) {
    const auto no_current = write("no-current.yaml", "apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\n");
    // Context "b" is current and has the namespace "ops", while "a" has none. There is no context
    // called "ops", so asking for it below also shows that a namespace is not mistaken for a
    // context.
    const auto two = write("two.yaml", "apiVersion: v1\nkind: Config\ncurrent-context: b\n"
                                       "clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
                                       "contexts:\n- name: a\n  context:\n    cluster: c\n"
                                       "- name: b\n  context:\n    cluster: c\n    namespace: ops\n");
    struct Case {
        std::string name;
        config::KubernetesAuthMethod method;
        ClusterError::Kind kind;
        std::string display;
        std::string cause;  // the first cause's message; empty for none
    };
    // Three groups: a kubeconfig that cannot be read or gives no usable context, a server URL that
    // is empty or holds a blank, and a key file that is missing. In the last case the certificate
    // is a real one, so reading gets past it and fails at the key.
    const Case cases[] = {
        {"no context anywhere", config::KubeconfigFile{no_current, std::nullopt, nullptr}, ClusterError::Kind::Kubeconfig,
         "Kubeconfig error", no_current.string() + " has no current-context and no context was chosen"},
        {"unknown context", config::KubeconfigFile{two, "ops", nullptr}, ClusterError::Kind::Kubeconfig, "Kubeconfig error",
         "context \"ops\" not found in " + two.string()},
        {"missing file", config::KubeconfigFile{tmp.path / "absent.yaml", std::nullopt, nullptr},
         ClusterError::Kind::Kubeconfig, "Kubeconfig error",
         "cannot read kubeconfig " + (tmp.path / "absent.yaml").string() + ": No such file or directory"},
        {"empty URL", config::ServiceAccountToken{"", util::SecretString("t")}, ClusterError::Kind::InvalidServerUrl,
         "Invalid server URL: ", ""},
        {"URL with a blank", config::ServiceAccountToken{"https://api.example:6443/a b", util::SecretString("t")},
         ClusterError::Kind::InvalidServerUrl, "Invalid server URL: https://api.example:6443/a b", ""},
        {"certificate URL with a blank", config::ClientCertificate{"https://a b", "/c.pem", util::SecretString("/k.pem")},
         ClusterError::Kind::InvalidServerUrl, "Invalid server URL: https://a b", ""},
        {"unreadable key", config::ClientCertificate{"https://127.0.0.1:6443", cert_api_->client_cert().string(),
                                                     util::SecretString((tmp.path / "absent.key").string())},
         ClusterError::Kind::Client, "Failed to create Kubernetes client",
         "cannot read the client key " + (tmp.path / "absent.key").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record's own URL is valid in each case, so the empty-URL case shows that it does not
        // stand in for a missing URL in the auth method.
        auto client = create_kube_client({"lab", "https://top-level.example", c.method});
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().kind(), c.kind);
        EXPECT_EQ(client.error().display(), c.display);
        // Converting to the general error type must keep both the text and the cause, since
        // callers further up see only this form.
        const util::Error generic = client.error();
        EXPECT_EQ(generic.message(), c.display);
        EXPECT_EQ(generic.cause() ? generic.cause()->message() : "", c.cause);
        // The wrapper puts its own message before the displayed text and leaves the cause out. An
        // unknown context reads "Failed to create Kubernetes client: Kubeconfig error", without
        // the name that was not found.
        EXPECT_EQ(kube_client_error(client.error()).chain(), "Failed to create Kubernetes client: " + c.display);
    }

    // The file's current context when none is named, with its namespace.
    auto current = create_kube_client({"lab", "", config::KubeconfigFile{two, std::nullopt, nullptr}});
    // Nothing listens at the server address in this file, which does not matter because opening a
    // client makes no connection. Neither context names a user, and that is accepted too.
    ASSERT_TRUE(current.has_value()) << current.error().debug();
    EXPECT_EQ(current->default_namespace(), "ops");
    auto named = create_kube_client({"lab", "", config::KubeconfigFile{two, "a", nullptr}});
    ASSERT_TRUE(named.has_value());
    // Choosing "a" must not pick up the namespace of the current context "b"; a context without
    // one gets "default".
    EXPECT_EQ(named->default_namespace(), "default");
}
