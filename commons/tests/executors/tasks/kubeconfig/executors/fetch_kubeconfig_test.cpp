// Fetching the kubeconfig from a node simulated by a real sshd (a forced command prints what
// RKE2 would), and storing it: merged into the operator's kubeconfig, reused when identical,
// or in a temporary file. kubectl reads what was written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "executors/tasks/kubeconfig/executors/fetch_kubeconfig.h"
#include "executors/tasks/kubeconfig/models/kubeconfig_file.h"
#include "support/env_guard.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

namespace ke = installer_commons::executors::tasks::kubeconfig::executors;
namespace km = installer_commons::executors::tasks::kubeconfig::models;
namespace ssh = installer_commons::installer::utils::ssh;
namespace ctx = installer_commons::context;
namespace cfg = installer_commons::config;
namespace fs = std::filesystem;
using Kind = ke::FetchKubeconfigError::Kind;
using namespace std::chrono_literals;

namespace {

using qv_test::read_text;

// RKE2's own file: every entry "default", the server on the loopback address.
std::string rke2_file(std::string_view server = "https://127.0.0.1:6443", std::string_view key = "S0VZ") {
    // The arguments vary the server text and the client key, so a test can make the node return
    // the same credentials in another form, or different ones for the same cluster.
    return "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: Q0E=\n    server: " +
           std::string(server) +
           "\n  name: default\ncontexts:\n- context:\n    cluster: default\n    user: default\n  name: default\n"
           "current-context: default\nkind: Config\npreferences: {}\nusers:\n- name: default\n  user:\n"
           "    client-certificate-data: Q0VSVA==\n    client-key-data: " +
           std::string(key) + "\n";
}

// The operator's own file: one context "default" for another cluster, current context "work".
constexpr std::string_view operator_file = R"(apiVersion: v1
kind: Config
current-context: work
clusters:
- name: work
  cluster: {server: 'https://work.example:6443'}
contexts:
- name: work
  context: {cluster: work, user: work}
- name: default
  context: {cluster: work, user: work}
users:
- name: work
  user: {token: work-token}
)";

// stat follows links, so a link reports its target's mode. The mask drops the file type and keeps
// permission and special bits. A missing file fails the test and yields 0; EXPECT is used because
// ASSERT does not compile in a function that returns a value.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

struct timespec mtime_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

void write_file(const fs::path& p, std::string_view text, mode_t mode = 0644) {
    // The unnamed stream is closed at the end of this statement, so the text is written before
    // chmod runs. chmod then sets the exact mode, which the umask could otherwise reduce, and also
    // resets the mode of a file that already existed.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// kubectl's list of context names in the file.
std::string kubectl_contexts(const fs::path& kubeconfig) {
    // A missing kubectl gives a sentence instead of a list, so the caller's comparison fails and
    // shows the cause.
    if (!fs::exists("/usr/bin/kubectl")) return "kubectl not installed";
    auto out = installer_commons::util::run_child(
        {"/usr/bin/kubectl", {"config", "get-contexts", "-o", "name"}, {{"KUBECONFIG", kubeconfig.string()}}, 60s});
    if (!out) return "kubectl did not run";
    return out->stdout_bytes + out->stderr_bytes;
}

// One sshd and one key serve the whole suite, while home, environment and SSH manager are new for
// each test. A test scripts the node with node_prints or node_runs, calls fetch, and then inspects
// the record and the files under home_.
class FetchKubeconfig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new qv_test::SshdFixture();
        key_ = new qv_test::KeyPair(sshd_->make_key("id_node", qv_test::KeyKind::ed25519));
        // The node answers on a second loopback address, so that the rewritten server shows it.
        sshd_->start({"127.0.0.1", {"127.0.0.2"}, 0});
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete key_;
    }

    void SetUp() override {
        // TMPDIR is about to name this folder, so it must exist before a fetch creates a temporary
        // file in it. With KUBECONFIG_PATH unset, the merge target is the file under the temporary
        // HOME and not the one of the person running the tests.
        fs::create_directories(tmp_);
        env_.set("HOME", home_.path.string()).unset("KUBECONFIG_PATH").set("TMPDIR", tmp_.string());
        context_.ssh_manager = std::make_unique<ssh::SshManager>(
            cfg::SshConfig{sshd_->user(), {}, {key_->private_key.string()}, std::nullopt},
            ssh::SshClientOptions{ssh::KnownHostsStore::open(home_.path / "known_hosts"), {}});
    }

    // The node's `sudo cat` prints this text.
    void node_prints(std::string_view text) {
        const fs::path file = sshd_->dir() / "rke2.yaml";
        write_file(file, text);
        node_runs("cat '" + file.string() + "'");
    }
    void node_runs(const std::string& command) {
        // The old entry goes first, because sshd uses the first authorized entry that matches the
        // key and a leftover would keep running the previous command. The forced command replaces
        // whatever the client asks for, so the fetch code runs unchanged against the simulated
        // node.
        sshd_->clear_authorized();
        sshd_->authorize(*key_, qv_test::SshdFixture::forced_command(command));
    }
    ctx::NodeCredentials node() const {
        return {"127.0.0.2", sshd_->port(), sshd_->user(), ctx::PrivateKeyPath{key_->private_key}};
    }

    auto fetch(bool merge, std::optional<std::string> name = std::nullopt, ke::FetchOptions options = {}) {
        return ke::fetch_kubeconfig(context_, node(), merge, name, options);
    }

    fs::path kube_config() const { return home_.path / ".kube" / "config"; }

    static qv_test::SshdFixture* sshd_;
    static qv_test::KeyPair* key_;
    qv_test::TempDir home_;
    // Built from home_.path, so home_ has to be declared before it: members are initialised in
    // declaration order.
    fs::path tmp_ = home_.path / "tmp";
    qv_test::EnvGuard env_;
    ctx::InstallContext context_;
};
qv_test::SshdFixture* FetchKubeconfig::sshd_ = nullptr;
qv_test::KeyPair* FetchKubeconfig::key_ = nullptr;

// std::get throws std::bad_variant_access if the record uses another kind of authentication, which
// fails the test. The result refers into the record and must not outlive it.
const cfg::KubeconfigFile& file_method(const cfg::KubernetesCluster& record) {
    return std::get<cfg::KubeconfigFile>(record.auth_method);
}

TEST_F(FetchKubeconfig, CreatesTheOperatorsFileThenReusesIdenticalCredentials) {
    // The server is rewritten whatever the loopback form held.
    node_prints(rke2_file("https://localhost:6443/some/path"));
    auto record = fetch(true);
    ASSERT_TRUE(record.has_value()) << record.error().to_error().debug();
    EXPECT_EQ(record->name, "default");
    EXPECT_EQ(record->server_url, "https://127.0.0.2:6443");
    EXPECT_EQ(file_method(*record).path, kube_config());
    EXPECT_EQ(file_method(*record).context, "default");
    EXPECT_EQ(file_method(*record).temp_file, nullptr);

    // The fetch creates both the folder and the file; neither may be open to group or others,
    // since the file holds a client key.
    EXPECT_EQ(mode_of(kube_config()), 0600u);
    EXPECT_EQ(mode_of(kube_config().parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(kube_config().string() + ".lock"));
    EXPECT_EQ(kubectl_contexts(kube_config()), "default\n");

    // The same credentials again: that context is named, the file is not written.
    const auto before = mtime_of(kube_config());
    const std::string text = read_text(kube_config());
    node_prints(rke2_file());
    // The node now prints a different loopback URL, but both forms are rewritten to the same
    // server, so the credentials count as identical. The match wins over the requested name: the
    // record says default, and lab is not added.
    auto again = fetch(true, "lab");
    ASSERT_TRUE(again.has_value()) << again.error().to_error().debug();
    EXPECT_EQ(again->name, "default");
    EXPECT_EQ(file_method(*again).context, "default");
    const auto after = mtime_of(kube_config());
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
    EXPECT_EQ(read_text(kube_config()), text);
}

TEST_F(FetchKubeconfig, MergesBesideTheOperatorsContextsThroughALink) {
    // KUBECONFIG_PATH names a link to the real file, which is readable by others so far.
    const fs::path real = home_.path / "real-config";
    const fs::path link = home_.path / "config-link";
    write_file(real, operator_file, 0644);
    fs::create_symlink(real, link);
    env_.set("KUBECONFIG_PATH", link.string());

    node_prints(rke2_file());
    auto record = fetch(true);
    ASSERT_TRUE(record.has_value()) << record.error().to_error().debug();
    // The operator already has a context called default, so the new entry gets the suffix -1.
    EXPECT_EQ(record->name, "default-1");
    EXPECT_EQ(record->server_url, "https://127.0.0.2:6443");
    // The record keeps the path the operator configured, while the write goes to the file behind
    // it. The link therefore survives, and the real file is the one that tightens from 0644 to
    // 0600.
    EXPECT_EQ(file_method(*record).path, link);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(mode_of(real), 0600u);
    EXPECT_FALSE(fs::exists(link.string() + ".lock"));
    auto merged = km::read_kubeconfig(read_text(real));
    ASSERT_TRUE(merged.has_value());
    // Merging must not switch the cluster the operator works on, so the current context stays and
    // the existing token is still there.
    EXPECT_EQ(merged->current_context, "work");
    EXPECT_EQ(km::find_user(*merged, "work")->user->token->expose(), "work-token");
    // The cluster entry is renamed along with the context, and the context has to refer to the new
    // name to reach its server.
    EXPECT_EQ(km::find_context(*merged, "default-1")->context->cluster, "default-1");
    EXPECT_EQ(kubectl_contexts(link), "default\ndefault-1\nwork\n");

    // The run-state prefix names the context; "lab" is free.
    node_prints(rke2_file("https://127.0.0.1:6443", "T1RIRVI="));
    // The client key differs from the stored one, so the reuse rule does not apply and a fourth
    // context is added.
    auto named = fetch(true, "lab");
    ASSERT_TRUE(named.has_value()) << named.error().to_error().debug();
    EXPECT_EQ(named->name, "lab");
    EXPECT_EQ(kubectl_contexts(link), "default\ndefault-1\nlab\nwork\n");
}

TEST_F(FetchKubeconfig, OperatorsFileThatCannotBeMergedIsLeftAlone) {
    struct Case {
        const char* name;
        std::string text;
        bool locked;
        Kind kind;
        std::string cause;
    } cases[] = {
        {"empty", "", false, Kind::Yaml, "the kubeconfig is empty: expected one YAML document"},
        {"two documents", std::string(operator_file) + "---\nkind: Config\n", false, Kind::Yaml,
         "deserializing from YAML containing more than one document is not supported"},
        {"locked by kubectl", std::string(operator_file), true, Kind::IoError, "Failed to lock"},
    };
    node_prints(rke2_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(kube_config().parent_path());
        // 0640 differs from the 0600 a successful merge sets, so the mode check below would notice
        // a write as well.
        write_file(kube_config(), c.text, 0640);
        const fs::path lock = kube_config().string() + ".lock";
        if (c.locked) write_file(lock, "");
        const auto before = mtime_of(kube_config());

        auto record = fetch(true, std::nullopt, ke::FetchOptions{ke::default_fetch_time_limit, 0ms});
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().kind(), c.kind);
        // The cause can lie below the top-level message, so the whole chain is searched for it.
        EXPECT_TRUE(record.error().to_error().chain().find(c.cause) != std::string::npos) << record.error().to_error().chain();
        EXPECT_EQ(read_text(kube_config()), c.text);
        EXPECT_EQ(mtime_of(kube_config()).tv_nsec, before.tv_nsec);
        EXPECT_EQ(mode_of(kube_config()), 0640u);
        // Another program's lock stays; our own is gone.
        EXPECT_EQ(fs::exists(lock), c.locked);
        fs::remove(lock);
    }
}

TEST_F(FetchKubeconfig, WithoutMergingATemporaryFileLivesWithTheRecord) {
    write_file(home_.path / "unrelated", "");
    node_prints(rke2_file());
    auto record = fetch(false, "lab");
    ASSERT_TRUE(record.has_value()) << record.error().to_error().debug();
    EXPECT_FALSE(fs::exists(kube_config()));
    EXPECT_FALSE(fs::exists(kube_config().parent_path()));

    // Copied out of the record, because file_method returns a reference into it and the record is
    // overwritten below while the path is still needed.
    const fs::path path = file_method(*record).path;
    EXPECT_EQ(path.parent_path(), tmp_);
    EXPECT_TRUE(path.filename().string().starts_with(".tmp"));
    // The prefix .tmp has 4 characters and the varying part has 6, which makes 10.
    EXPECT_EQ(path.filename().string().size(), 10u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(record->name, "lab");
    EXPECT_EQ(file_method(*record).context, "lab");
    EXPECT_EQ(kubectl_contexts(path), "lab\n");

    // Copies share the file; it goes with the last of them.
    auto copy = *record;
    record.value() = cfg::KubernetesCluster{};
    EXPECT_TRUE(fs::exists(path));
    copy = cfg::KubernetesCluster{};
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FetchKubeconfig, NodeFailuresEndTheFetch) {
    // The cases go from transport to content: a failing command, bytes that are not text, YAML
    // that cannot be accepted, and readable YAML without a current context. In the second, the
    // shell's printf turns \377 into the byte 0xff, which cannot occur in UTF-8.
    struct Case {
        const char* name;
        std::string command;  // run by the node
        Kind kind;
        std::string display;
        std::string chain;
    } cases[] = {
        {"exit status", "echo 'cat: /etc/rancher/rke2/rke2.yaml: No such file' >&2; exit 1", Kind::IoError, "I/O error",
         "I/O error: Failed to fetch kubeconfig from remote node. Exit code: Some(1)\nstderr: cat: "
         "/etc/rancher/rke2/rke2.yaml: No such file\n"},
        {"not UTF-8", "printf 'kind: \\377\\n'", Kind::IoError, "I/O error", "I/O error: stream did not contain valid UTF-8"},
        {"two documents", "printf 'kind: Config\\n---\\nkind: Config\\n'", Kind::Yaml,
         "Kubeconfig YAML parse/serialize error",
         "Kubeconfig YAML parse/serialize error: deserializing from YAML containing more than one document is not "
         "supported"},
        {"no current context", "printf 'kind: Config\\nclusters: []\\n'", Kind::MissingCurrentContext,
         "No current context found in fetched kubeconfig", "No current context found in fetched kubeconfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_runs(c.command);
        auto record = fetch(true);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().kind(), c.kind);
        // display gives the outer message alone, while chain adds the causes after it, so the exit
        // code and stderr show up in the chain.
        EXPECT_EQ(record.error().display(), c.display);
        EXPECT_EQ(record.error().to_error().chain(), c.chain);
        EXPECT_FALSE(fs::exists(kube_config()));
    }
}

TEST_F(FetchKubeconfig, AFileThatWouldRunAProgramOrSkipTlsChecksIsRefused) {
    const std::string exec_user =
        "apiVersion: v1\nkind: Config\ncurrent-context: default\nclusters:\n- name: default\n  cluster: {server: "
        "'https://127.0.0.1:6443'}\ncontexts:\n- name: default\n  context: {cluster: default, user: default}\n"
        "users:\n- name: default\n  user:\n    exec: {command: /bin/sh, args: ['-c', 'id']}\n";
    std::string insecure = rke2_file();
    // A length of 0 makes replace insert, so the new line lands in the cluster entry just before
    // its server. If the text is not found, find returns npos and replace throws
    // std::out_of_range, so a change to rke2_file that breaks this is noticed.
    insecure.replace(insecure.find("    server:"), 0, "    insecure-skip-tls-verify: true\n");
    for (const std::string& text : {exec_user, insecure}) {
        node_prints(text);
        auto record = fetch(true);
        ASSERT_FALSE(record.has_value());
        // Both documents are valid YAML, so the refusal comes from their content and has the kind
        // Cluster, not Yaml.
        EXPECT_EQ(record.error().kind(), Kind::Cluster);
        EXPECT_TRUE(record.error().display().starts_with("Invalid kubeconfig: ")) << record.error().display();
        EXPECT_FALSE(fs::exists(kube_config()));
    }
}

TEST_F(FetchKubeconfig, ANodeThatHangsIsGivenUpAfterTheLimit) {
    node_runs("sleep 60");
    // The node sleeps far longer than the 2 s limit, so the error comes from the limit and not
    // from the command ending.
    auto record = fetch(true, std::nullopt, ke::FetchOptions{2s, 0ms});
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().kind(), Kind::IoError);
    EXPECT_EQ(record.error().to_error().chain(), "I/O error: SSH operation timed out after 2s");
}

TEST(FetchKubeconfigParts, RewritesOnlyLoopbackServers) {
    // A server is rewritten when it has a loopback host and port 6443; the 443 case and the
    // foreign host stay as they are. The rewrite sets https, the node's address and 6443, and
    // drops the path. A bare IPv6 address gains brackets, a bracketed one keeps its own, and the
    // zone %2 becomes %25 followed by 2, hence %252.
    struct Case {
        const char* server;
        const char* address;
        const char* expected;
    } cases[] = {
        {"https://127.0.0.1:6443", "10.0.0.5", "https://10.0.0.5:6443"},
        {"http://localhost:6443/api", "node-1.lab", "https://node-1.lab:6443"},
        {"https://127.0.0.1:6443", "fd00::1", "https://[fd00::1]:6443"},
        {"https://127.0.0.1:6443", "[fd00::1]", "https://[fd00::1]:6443"},
        // A zone in a URL is written after "%25"; kubectl reads the server so.
        {"https://127.0.0.1:6443", "[fe80::1%2]", "https://[fe80::1%252]:6443"},
        {"https://127.0.0.1:443", "10.0.0.5", "https://127.0.0.1:443"},
        {"https://10.9.9.9:6443", "10.0.0.5", "https://10.9.9.9:6443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // The second cluster has no details; the rewrite must pass over it without creating them.
        std::vector<km::NamedCluster> clusters{{"a", km::ClusterDetails{}}, {"b", std::nullopt}};
        clusters[0].cluster->server = c.server;
        ke::rewrite_local_server(clusters, c.address);
        EXPECT_EQ(clusters[0].cluster->server, c.expected);
        EXPECT_FALSE(clusters[1].cluster.has_value());
    }
}

TEST(FetchKubeconfigParts, RecordsNameTheContextsCluster) {
    // The failing documents break the lookup one step further each time: the context, its details,
    // the cluster, its details, the server. The message names the step that failed.
    struct Case {
        const char* document;
        const char* error;  // nullptr: a record
    } cases[] = {
        {"contexts: [{name: a, context: {cluster: c}}]\nclusters: [{name: c, cluster: {server: 'https://s'}}]", nullptr},
        {"contexts: [{name: b}]", "Invalid kubeconfig: context 'a' not found"},
        {"contexts: [{name: a}]", "Invalid kubeconfig: context 'a' has no context details"},
        {"contexts: [{name: a, context: {cluster: c}}]", "Invalid kubeconfig: cluster 'c' not found"},
        {"contexts: [{name: a, context: {cluster: c}}]\nclusters: [{name: c}]",
         "Invalid kubeconfig: cluster 'c' has no cluster details"},
        {"contexts: [{name: a, context: {cluster: c}}]\nclusters: [{name: c, cluster: {}}]",
         "Invalid kubeconfig: cluster 'c' has no server URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // Incomplete documents must parse, since the errors expected here come from the record
        // step and not from the parser.
        auto document = km::parse_kubeconfig(c.document);
        ASSERT_TRUE(document.has_value()) << document.error().chain();
        auto record = ke::cluster_record_from_kubeconfig(*document, "a", "/k/config");
        if (c.error == nullptr) {
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(*record, (cfg::KubernetesCluster{"a", "https://s", cfg::KubeconfigFile{"/k/config", "a", nullptr}}));
        } else {
            ASSERT_FALSE(record.has_value());
            EXPECT_EQ(record.error().kind(), Kind::Cluster);
            EXPECT_EQ(record.error().display(), c.error);
        }
    }
}

TEST(FetchKubeconfigParts, FindsTheOperatorsKubeconfig) {
    qv_test::TempDir home;
    qv_test::EnvGuard env;
    env.set("HOME", home.path.string()).set("KUBECONFIG_PATH", (home.path / "missing").string());
    // Neither file: nothing found, the target is the file under the home directory.
    EXPECT_FALSE(km::local_kubeconfig_path().has_value());
    EXPECT_EQ(km::kubeconfig_target_path(), home.path / ".kube" / "config");

    fs::create_directories(home.path / ".kube");
    // An empty file is enough: the lookup goes by the file's existence, not its content.
    write_file(home.path / ".kube" / "config", "");
    EXPECT_EQ(km::local_kubeconfig_path(), home.path / ".kube" / "config");
    write_file(home.path / "mine", "");
    env.set("KUBECONFIG_PATH", (home.path / "mine").string());
    // KUBECONFIG_PATH wins over the file under the home directory once it names an existing file.
    EXPECT_EQ(km::local_kubeconfig_path(), home.path / "mine");
    env.set("KUBECONFIG_PATH", home.path.string());  // a folder is not a kubeconfig
    EXPECT_EQ(km::local_kubeconfig_path(), home.path / ".kube" / "config");
}

}  // namespace
