#include "executors/tasks/product/models/helm_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "executors/tasks/product/models/helm_standin.h"
#include "support/env_guard.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product::models;
using context::HelmListEntry;
using helm_test::HelmStandIn;

namespace {

config::KubernetesCluster token_cluster() {
    return {"prod", "https://ignored.example:6443",
            config::ServiceAccountToken{"https://10.0.0.1:6443", util::SecretString("tok-123")}};
}

// Gives a successful read a text that no case expects, so input wrongly accepted shows up as a
// plain mismatch and error() is not read from a result that holds a value.
std::string error_text(const HelmResult<std::vector<HelmListEntry>>& r) { return r ? "<read fine>" : r.error().text(); }

}  // namespace

TEST(HelmList, ReadsTheEntriesOfTheListing) {
    // The first entry mixes the wanted keys with unknown ones, among them nested values, an
    // exponent and a surrogate pair: the parser has to step over these and still find its place.
    // The second entry has its keys in another order, which must not matter.
    const char* text = R"( [
  {"name":"cert-manager","namespace":"cert-manager","revision":"3","updated":"2024-01-01","status":"deployed",
   "chart":"cert-manager-v1.14.4","app_version":"v1.14.4","extra":{"nested":[1,2.5e3,true,null,"x\u00e9\ud83d\ude00"]}},
  {"chart":"ingress-1.0.0","namespace":"ingress","name":"ingress"}
]
)";
    auto entries = read_helm_list(text);
    ASSERT_TRUE(entries.has_value()) << entries.error().text();
    EXPECT_EQ(*entries, (std::vector<HelmListEntry>{{"cert-manager", "cert-manager", "cert-manager-v1.14.4"},
                                                    {"ingress", "ingress", "ingress-1.0.0"}}));
    EXPECT_EQ(read_helm_list("[]")->size(), 0u);
    EXPECT_EQ(read_helm_list(" \t\r\n[ ]\n")->size(), 0u);
    EXPECT_EQ((*read_helm_list(R"([{"name":"a\"\\\/\n","namespace":"","chart":""}])"))[0].name, "a\"\\/\n");
}

TEST(HelmList, RefusesAnythingButAnArrayOfReleases) {
    // Columns count from 1. A missing field is reported at the closing brace, the 29th character
    // in the case without chart; a wrong type where the value starts, column 10 for a name of 1 or
    // null; a repeated key at its closing quote. Empty text has column 0, and so has a text that
    // ends in a line feed.
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"null", "invalid type: unit value, expected a sequence at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 1"},
        {"[1]", "invalid type: integer `1`, expected struct HelmListEntry at line 1 column 2"},
        {"[[]]", "invalid type: sequence, expected struct HelmListEntry at line 1 column 2"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"[][]", "trailing characters at line 1 column 3"},
        {"[", "EOF while parsing a value at line 1 column 1"},
        {"[{}", "missing field `name` at line 1 column 3"},
        {R"([{"name":"a","namespace":"b"}])", "missing field `chart` at line 1 column 29"},
        {"[\n  {\"name\": \"a\",\n   \"name\": \"b\", \"namespace\": \"n\", \"chart\": \"c\"}\n]",
         "duplicate field `name` at line 3 column 9"},
        {R"([{"name":1,"namespace":"b","chart":"c"}])", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"([{"name":null,"namespace":"b","chart":"c"}])",
         "invalid type: unit value, expected a string at line 1 column 10"},
        {R"([{"name":"a","namespace":"b","chart":1.5}])",
         "invalid type: floating point `1.5`, expected a string at line 1 column 38"},
        {R"([{"name":"a","namespace":"b","chart":"c"},])", "trailing comma at line 1 column 43"},
        {R"([{"name":"a","namespace":"b","chart":"c",}])", "trailing comma at line 1 column 42"},
        {R"([{"name":"a" "namespace":"b"}])", "expected `,` or `}` at line 1 column 14"},
        {R"([{"name" "a"}])", "expected `:` at line 1 column 10"},
        {R"([{name:"a"}])", "key must be a string at line 1 column 3"},
        {R"([{"name":"a","namespace":"b","chart":"c"} {}])", "expected `,` or `]` at line 1 column 43"},
        {R"([{"name":"a)", "EOF while parsing a string at line 1 column 11"},
        {"[{\"name\":\"a\tb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {R"([{"name":"\q"}])", "invalid escape at line 1 column 12"},
        {R"([{"name":"\ud800"}])", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"([{"name":"\ud800\x"}])", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"([{"name":"\ud800\)", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"([{"name":"\ud800\u0041"}])", "lone leading surrogate in hex escape at line 1 column 22"},
        {R"([{"name":"\udc00"}])", "lone trailing surrogate in hex escape at line 1 column 16"},
        {R"([{"name":"\u00"}])", "invalid escape at line 1 column 15"},
        {R"([{"x":tru}])", "expected ident at line 1 column 10"},
        {R"([{"x":01}])", "invalid number at line 1 column 8"},
        {R"([{"x":[1,}])", "expected value at line 1 column 10"},
        {R"([{"x":[1,]}])", "trailing comma at line 1 column 10"},
        {R"([{"x":{"y":1})", "EOF while parsing an object at line 1 column 13"},
        {R"([{"x":1e999}])", "number out of range at line 1 column 11"},
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = read_helm_list(text);
        EXPECT_EQ(error_text(r), expected) << text;
        if (!r) {
            EXPECT_EQ(r.error().kind(), HelmError::Kind::Parse);
        }
    }
    // Two hundred nested arrays under an ignored key still count towards the depth limit, so
    // skipping unknown values is bounded too. The expected phrase is 24 characters long; the
    // position that follows it is left open.
    const std::string deep = "[{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}]";
    EXPECT_EQ(error_text(read_helm_list(deep)).substr(0, 24), "recursion limit exceeded");
}

TEST(HelmList, ParseErrorWithoutPosition) {
    EXPECT_EQ(helm_parse_error("key must be a string", std::nullopt).text(), "key must be a string");
    EXPECT_EQ(helm_parse_error("x", JsonPosition{3, 7}), HelmError(HelmError::Kind::Parse, "x at line 3 column 7"));
}

TEST(HelmClientCreation, FindsHelmOnPathAndWritesTheKubeconfig) {
    HelmStandIn helm("echo '[]'");
    helm_test::TempDir tmp;
    qv_test::EnvGuard env;
    env.set("PATH", "/nonexistent:" + helm.path_value()).set("TMPDIR", tmp.path.string());
    // Kept outside the block so that the path can be checked after the client is destroyed: the
    // temporary kubeconfig lives just as long as the client that owns it.
    std::filesystem::path kubeconfig;
    {
        auto client = create_helm_client(token_cluster());
        ASSERT_TRUE(client.has_value()) << client.error().text();
        EXPECT_EQ(client->helm_path, (helm.bin() / "helm").string());
        EXPECT_EQ(client->context, "prod");
        kubeconfig = client->kubeconfig_path;
        EXPECT_EQ(kubeconfig.parent_path(), tmp.path);
        EXPECT_TRUE(std::filesystem::exists(kubeconfig));
    }
    EXPECT_FALSE(std::filesystem::exists(kubeconfig));
}

TEST(HelmClientCreation, WithoutHelmOnPathTheKubeconfigIsRemovedAgain) {
    helm_test::TempDir empty_bin, tmp;
    qv_test::EnvGuard env;
    env.set("PATH", empty_bin.path.string()).set("TMPDIR", tmp.path.string());
    auto client = create_helm_client(token_cluster());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), HelmError(HelmError::Kind::NotFound, "Helm binary not found in PATH"));
    // A failed creation must leave no file with the token behind, whether the kubeconfig is
    // written before or after the search for helm.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST(HelmClientCreation, AKubeconfigFileRecordIsHandedOnWithItsCurrentContext) {
    HelmStandIn helm("true");
    helm_test::TempDir home;
    const auto file = home.path / "config";
    // The file lists default first but names work as its current context, so taking the first
    // context would fail here. Nothing is copied: the client points at the given file and
    // temp_file stays null, so no temporary file hangs on the client's life.
    std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: work\n"
                           "contexts:\n- name: default\n  context: {cluster: other}\n- name: work\n  context: {cluster: work}\n";
    qv_test::EnvGuard env;
    env.set("PATH", helm.path_value());
    auto client = create_helm_client({"c", "", config::KubeconfigFile{file, std::nullopt, nullptr}});
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(client->kubeconfig_path, file.string());
    EXPECT_EQ(client->context, "work");
    EXPECT_EQ(client->kubeconfig.temp_file, nullptr);
}

TEST(FindExecutable, SkipsWhatCannotRunAndExpandsTheHome) {
    helm_test::TempDir a, b, home;
    std::filesystem::create_directories(home.path / "bin");
    std::ofstream(a.path / "tool") << "#!/bin/sh\n";  // not executable
    std::filesystem::create_directories(b.path / "tool-dir" / "x");
    for (const auto& p : {b.path / "tool", home.path / "bin" / "hometool"}) {
        std::ofstream(p) << "#!/bin/sh\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    qv_test::EnvGuard env;
    // The entries are tried in order. The first holds tool without the execute bit and the second
    // has no tool, so the third answers. In the second, x is a folder: its search permission looks
    // like an execute bit, yet it must be passed over. The tilde stands literally in PATH, so the
    // search itself has to expand it with HOME.
    env.set("HOME", home.path.string())
        .set("PATH", a.path.string() + ":" + (b.path / "tool-dir").string() + ":" + b.path.string() + ":~/bin");
    EXPECT_EQ(find_executable("tool"), b.path / "tool");
    EXPECT_EQ(find_executable("hometool"), home.path / "bin" / "hometool");
    EXPECT_EQ(find_executable("x"), std::nullopt);  // a folder
    EXPECT_EQ(find_executable("missing"), std::nullopt);
    EXPECT_EQ(find_executable((b.path / "tool").string()), b.path / "tool");
    env.unset("PATH");
    EXPECT_EQ(find_executable("tool"), std::nullopt);
}

namespace {

struct ListCase {
    const char* name;
    std::string body;
    std::variant<std::vector<HelmListEntry>, HelmError> expected;
};

}  // namespace

TEST(HelmListing, AnswersTheReleasesOrTheHelmError) {
    using K = HelmError::Kind;
    // Three listed rows become two, since the first two agree in name, namespace and chart. The
    // byte 0xFF is not UTF-8 and becomes the replacement character, EF BF BD. Command failures put
    // a fixed prefix before helm's standard error and keep its line feed, so an exit without
    // output ends in the prefix's space; parse errors carry no prefix.
    const ListCase cases[] = {
        {"empty listing", "echo '[]'", std::vector<HelmListEntry>{}},
        {"duplicates merge",
         R"(cat <<'JSON'
[{"name":"a","namespace":"n","chart":"a-1.0.0","status":"deployed"},
 {"name":"a","namespace":"n","chart":"a-1.0.0","status":"deployed"},
 {"name":"a","namespace":"m","chart":"a-1.0.0"}]
JSON)",
         std::vector<HelmListEntry>{{"a", "m", "a-1.0.0"}, {"a", "n", "a-1.0.0"}}},
        {"bytes that are not UTF-8 are replaced", R"(printf '[{"name":"\377","namespace":"n","chart":"c"}]')",
         std::vector<HelmListEntry>{{"\xEF\xBF\xBD", "n", "c"}}},
        {"standard error is ignored on success", "echo 'WARNING: insecure config' >&2; echo '[]'",
         std::vector<HelmListEntry>{}},
        {"failure with standard error",
         "echo 'Error: Kubernetes cluster unreachable: connection refused' >&2; exit 1",
         HelmError(K::CommandFailed,
                   "Failed to list deployed Helm charts: Error: Kubernetes cluster unreachable: connection refused\n")},
        {"failure without standard error", "exit 3", HelmError(K::CommandFailed, "Failed to list deployed Helm charts: ")},
        {"killed by a signal", "kill -TERM $$", HelmError(K::CommandFailed, "Failed to list deployed Helm charts: ")},
        {"a duplicate key is a parse error, not wrapped",
         R"(echo '[{"name":"a","name":"a","namespace":"n","chart":"c"}]')",
         HelmError(K::Parse, "duplicate field `name` at line 1 column 19")},
        {"empty output", "true", HelmError(K::Parse, "EOF while parsing a value at line 1 column 0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelmStandIn helm(c.body);
        qv_test::EnvGuard env;
        env.set("PATH", helm.path_value());
        auto client = create_helm_client(token_cluster());
        ASSERT_TRUE(client.has_value());
        auto listed = list_deployed_charts(*client);
        if (const auto* entries = std::get_if<std::vector<HelmListEntry>>(&c.expected)) {
            ASSERT_TRUE(listed.has_value()) << listed.error().text();
            EXPECT_EQ(*listed, context::DeployedCharts(entries->begin(), entries->end()));
        } else {
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(listed.error(), std::get<HelmError>(c.expected));
        }
    }
}

TEST(HelmListing, RunsHelmWithTheClientsKubeconfigAndContext) {
    HelmStandIn helm("echo '[]'");
    qv_test::EnvGuard env;
    // The process has a KUBECONFIG of its own here, which helm would inherit. The run must replace
    // it with the client's file, or helm could list the releases of another cluster.
    env.set("PATH", helm.path_value()).set("KUBECONFIG", "/operator/kubeconfig");
    auto client = create_helm_client(token_cluster());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(list_deployed_charts(*client).has_value());
    EXPECT_EQ(helm.logged("argv"), "--kube-context\nprod\nlist\n--all-namespaces\n--deployed\n--max\n1000\n--output\njson\n");
    EXPECT_EQ(helm.logged("kubeconfig_path"), client->kubeconfig_path);
    EXPECT_EQ(helm.logged("kubeconfig_mode"), "600\n");
    const auto kubeconfig = helm.logged("kubeconfig").value_or("");
    EXPECT_NE(kubeconfig.find("token: tok-123"), std::string::npos) << kubeconfig;
    EXPECT_NE(kubeconfig.find("server: https://10.0.0.1:6443"), std::string::npos) << kubeconfig;
}

TEST(HelmListing, AProgramThatCannotStart) {
    // Built by hand, since create_helm_client would not find a program that is not there. The
    // message shows two layers: the prefix of the listing, then the runner's text with the
    // system's reason.
    HelmClient client{"/nonexistent/helm", "/tmp/kc", "ctx", {}};
    auto listed = list_deployed_charts(client);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), HelmError(HelmError::Kind::CommandFailed,
                                        "Failed to list deployed Helm charts: Failed to execute helm command: No such "
                                        "file or directory"));
}

TEST(HelmListing, AHungHelmIsKilledWithWhatItStartedWhenTheLimitPasses) {
    // The shell puts a sleep of 30 seconds in the background, notes its process id and waits.
    // Killing the shell alone would leave the sleep running, so the limit has to end the whole
    // process group.
    HelmStandIn helm("sleep 30 & echo $! > \"$log/child\"; wait");
    qv_test::EnvGuard env;
    env.set("PATH", helm.path_value());
    auto client = create_helm_client(token_cluster());
    ASSERT_TRUE(client.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto listed = list_deployed_charts(*client, std::chrono::seconds(1));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), HelmError(HelmError::Kind::CommandFailed, "Failed to list deployed Helm charts after 1 seconds"));
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(20));  // the stand-in would run 30 s

    const auto child = helm.logged("child");
    ASSERT_TRUE(child.has_value());
    const pid_t pid = std::stoi(*child);
    // The background sleep went with the group (it may linger a moment as a zombie of init).
    bool gone = false;
    // Polls up to 100 times with 20 ms between, about 2 seconds, because the end of the process
    // need not be visible at once.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        // The state letter stands two places after the last closing bracket: in "123 (sleep) Z"
        // the bracket is at index 10 and Z at 12. The search runs from the end because a program
        // name may contain brackets itself. A stat file that cannot be opened or reads empty also
        // means that the process is gone.
        const auto close = all.rfind(')');
        gone = !stat || all.empty() || (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z');
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}
