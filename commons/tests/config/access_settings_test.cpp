// The registry, SSH and cluster-access records of the settings section, and the cluster record
// as the run state reads it on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/kubernetes_cluster.h"
#include "doc/json.h"
#include "doc/yaml.h"
#include "support/env_guard.h"

using namespace installer_commons;
using config::ClientCertificate;
using config::Config;
using config::KubeconfigFile;
using config::KubernetesCluster;
using config::ServiceAccountToken;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds a document whose settings section already holds the name and env keys. The lines passed
// in must be indented by two spaces, to become siblings of name, and end with a newline when more
// text follows.
std::string with_settings(const std::string& lines) { return "settings:\n  name: n\n  env: e\n" + lines; }

// A complete ssh record without a passphrase. It ends in a newline while still inside the ssh
// mapping, so a line indented by four spaces can be appended to add a member, as the passphrase
// cases do.
const std::string ssh_block =
    "  ssh:\n    user: root\n    public_key: {path: /keys/id.pub}\n    private_key: {path: /keys/id}\n";

// A read that succeeds gives a marker text instead of a message, so a case that should have failed
// shows up as a plain text mismatch.
std::string yaml_error(const std::string& text) {
    auto c = config::read_config_yaml(text);
    return c ? std::string("<read fine>") : c.error().message();
}

// The fragment lands after a trailing comma, so it must hold at least one member. Text that does
// not parse gets its own marker, which keeps a typo in a case apart from an error of the config
// reader.
std::string json_error(const std::string& settings_members) {
    auto j = doc::json::parse(R"({"settings":{"name":"","env":"",)" + settings_members + "}}");
    if (!j) return "<bad json: " + j.error().message() + ">";
    auto c = config::read_config_json(*j);
    return c ? std::string("<read fine>") : c.error().message();
}

// EXPECT is used because the fatal ASSERT macros return without a value and cannot stand in a
// function that returns one. After a failed read the caller goes on with a default Config.
Config read_yaml(const std::string& text) {
    auto c = config::read_config_yaml(text);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
}

// The JSON counterpart of read_yaml: name and env are present but empty, which the reader accepts.
Config read_json(const std::string& settings_members) {
    auto j = doc::json::parse(R"({"settings":{"name":"","env":"",)" + settings_members + "}}");
    EXPECT_TRUE(j.has_value());
    auto c = config::read_config_json(*j);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
}

// A failure is reported with chain() instead of message(), because the YAML writer puts its own
// context in front of the cause.
std::string written_yaml(const Config& c) {
    auto text = config::write_config_yaml(c);
    EXPECT_TRUE(text.has_value()) << text.error().chain();
    return text ? *text : std::string();
}

std::string written_json(const Config& c) {
    auto text = config::write_config_json(c);
    EXPECT_TRUE(text.has_value()) << text.error().chain();
    return text ? *text : std::string();
}

// One row of an error table. The text is only a fragment, which each test wraps in its own way.
// The YAML tests look for the message as a substring, while the JSON tests compare the whole of
// it.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

// Nothing separates the colon from the argument, so the argument brings its own space or line
// break: " !KubeconfigFile" stays on the line, while "\n      KubeconfigFile: ..." opens a block,
// which needs more than four spaces of indentation.
std::string kube(const std::string& auth_method) {
    return "  kube_config:\n    name: c\n    server_url: https://10.0.0.1:6443\n    auth_method:" + auth_method + "\n";
}

// Takes any JSON value, quotes included, as auth_method. Only the cluster object is closed here;
// the helpers that build the document close the two objects around it.
std::string json_kube(const std::string& auth_method) {
    return R"("kube_config":{"name":"c","server_url":"https://s","auth_method":)" + auth_method + "}";
}

}  // namespace

// The harbor password in a document is ignored without an error, and the environment variable
// supplies it whichever form is read.
TEST(HarborConfig, PasswordComesOnlyFromTheEnvironment) {
    qv_test::EnvGuard env;
    // Set before the first read, with a value unlike the one in the documents, so the two sources
    // can be told apart.
    env.set("INSTALLER_HARBOR_PASSWORD", "from-env");
    Config c = read_yaml(with_settings("  harbor:\n    url: reg.example\n    username: bot\n    password: in-document\n"));
    ASSERT_TRUE(c.settings.harbor.has_value());
    EXPECT_EQ(c.settings.harbor->url, "reg.example");
    EXPECT_EQ(c.settings.harbor->username, "bot");
    EXPECT_EQ(c.settings.harbor->password.expose(), "from-env");
    Config j = read_json(R"("harbor":{"url":"r","username":"","password":"in-document"})");
    EXPECT_EQ(j.settings.harbor->password.expose(), "from-env");

    // Never written, in either form.
    EXPECT_THAT(written_yaml(c), HasSubstr("  harbor:\n    url: reg.example\n    username: bot\n  ssh: null\n"));
    // The expected text runs on to the next key, ssh, so it also proves that nothing follows
    // username in the harbor object.
    EXPECT_THAT(written_json(c), HasSubstr(R"("harbor":{"url":"reg.example","username":"bot"},"ssh")"));
    // Searching both outputs at once for the value would also catch a password written under some
    // other key.
    EXPECT_THAT(written_yaml(c) + written_json(c), Not(HasSubstr("from-env")));

    // A missing variable and one that is not valid UTF-8 (the bytes ff and fe never occur in it)
    // both leave the password empty, and the read still succeeds.
    for (const char* bad : {"unset", "\xff\xfe"}) {
        qv_test::EnvGuard inner;
        // The word "unset" is a marker that picks the branch; it is not stored in the variable.
        if (std::string(bad) == "unset") inner.unset("INSTALLER_HARBOR_PASSWORD");
        else inner.set("INSTALLER_HARBOR_PASSWORD", bad);
        Config empty = read_yaml(with_settings("  harbor: {url: r, username: u}\n"));
        EXPECT_TRUE(empty.settings.harbor->password.empty()) << bad;
    }
}

// A key that is present with no text counts as an empty string, unlike a key that is left out,
// which is an error. Here url is a quoted empty text and username has no value at all, yet both
// read the same.
TEST(HarborConfig, EmptyTextsAreValidAndWrittenBack) {
    qv_test::EnvGuard env;
    env.unset("INSTALLER_HARBOR_PASSWORD");
    Config c = read_yaml(with_settings("  harbor:\n    url: ''\n    username:\n"));
    ASSERT_TRUE(c.settings.harbor.has_value());
    EXPECT_EQ(c.settings.harbor->url, "");
    EXPECT_EQ(c.settings.harbor->username, "");
    // The quotes matter in YAML, where a bare empty value would stand for null.
    EXPECT_THAT(written_yaml(c), HasSubstr("  harbor:\n    url: ''\n    username: ''\n"));
    // The password is not in the written text, so this equality holds only while the variable is
    // the same for both reads.
    EXPECT_EQ(read_yaml(written_yaml(c)), c);
}

// Three spellings mean no passphrase: the key left out, a tilde, and a key with no value. Each
// must give an empty optional, not an optional holding an empty text.
TEST(SshConfig, PassphraseIsOptionalAndLeftOutWhenNone) {
    for (const char* passphrase : {"", "\n    private_key_password: ~", "\n    private_key_password:"}) {
        // The block already ends in a newline, so the added text leaves a blank line, which YAML
        // skips.
        Config c = read_yaml(with_settings(ssh_block + passphrase + "\n"));
        ASSERT_TRUE(c.settings.ssh.has_value()) << passphrase;
        EXPECT_EQ(c.settings.ssh->user, "root");
        EXPECT_EQ(c.settings.ssh->public_key.path, "/keys/id.pub");
        EXPECT_EQ(c.settings.ssh->private_key.path, "/keys/id");
        EXPECT_FALSE(c.settings.ssh->private_key_password.has_value()) << passphrase;
        // Matching on to the kube_config line shows that no private_key_password line was written,
        // not even one with null.
        EXPECT_THAT(written_yaml(c), HasSubstr("    private_key:\n      path: /keys/id\n  kube_config: null\n"));
        EXPECT_THAT(written_json(c), HasSubstr(R"("private_key":{"path":"/keys/id"}},"kube_config")"));
    }
    // With quotes, null is ordinary text, so this is a passphrase of four letters. The writer has
    // to quote it again, or the next read would turn it into no passphrase.
    Config c = read_yaml(with_settings(ssh_block + "    private_key_password: 'null'\n"));
    ASSERT_TRUE(c.settings.ssh->private_key_password.has_value());
    EXPECT_EQ(c.settings.ssh->private_key_password->expose(), "null");
    EXPECT_THAT(written_yaml(c), HasSubstr("      path: /keys/id\n    private_key_password: 'null'\n"));
    EXPECT_EQ(read_yaml(written_yaml(c)), c);
}

// The dotted path in each message tells which record failed. When several fields are missing, the
// first in record order is named: an empty harbor reports url, and a cluster with only a name
// reports server_url, not auth_method.
TEST(AccessSettings, YamlReadingErrors) {
    const ErrorCase cases[] = {
        {"harbor without url", "  harbor: {username: u}\n", "settings.harbor: missing field `url`"},
        {"harbor without either", "  harbor: {}\n", "settings.harbor: missing field `url`"},
        {"harbor without username", "  harbor: {url: u}\n", "settings.harbor: missing field `username`"},
        {"harbor a list", "  harbor: [a, b]\n", "settings.harbor: invalid type: sequence, expected struct HarborConfig"},
        {"harbor url twice", "  harbor: {url: a, url: b, username: u}\n", "settings.harbor: duplicate field `url`"},
        {"ssh empty mapping", "  ssh: {}\n", "settings.ssh: missing field `user`"},
        {"ssh without public_key", "  ssh: {user: u, private_key: {path: k}}\n", "settings.ssh: missing field `public_key`"},
        {"ssh without private_key", "  ssh: {user: u, public_key: {path: k}}\n", "settings.ssh: missing field `private_key`"},
        {"key without path", "  ssh: {user: u, public_key: {}, private_key: {path: k}}\n",
         "settings.ssh.public_key: missing field `path`"},
        {"key a text", "  ssh: {user: u, public_key: k, private_key: {path: k}}\n",
         "settings.ssh.public_key: invalid type: string \"k\", expected struct PublicKeyConfig"},
        {"path a mapping", "  ssh: {user: u, public_key: {path: {a: 1}}, private_key: {path: k}}\n",
         "settings.ssh.public_key.path: invalid type: map, expected path string"},
        {"passphrase a list", ssh_block + "    private_key_password: [x]\n",
         "settings.ssh.private_key_password: invalid type: sequence, expected a string"},
        {"kube_config without name", "  kube_config: {server_url: s, auth_method: !KubeconfigFile {path: p}}\n",
         "settings.kube_config: missing field `name`"},
        {"kube_config without server_url", "  kube_config: {name: c}\n", "settings.kube_config: missing field `server_url`"},
        {"kube_config without auth_method", "  kube_config: {name: c, server_url: s}\n",
         "settings.kube_config: missing field `auth_method`"},
        {"kube_config a number", "  kube_config: 5\n", "settings.kube_config: invalid type: integer `5`, expected struct KubernetesCluster"},
    };
    // A substring match, since a YAML message can carry more than the text given here, such as the
    // line number.
    for (const auto& c : cases) EXPECT_THAT(yaml_error(with_settings(c.text)), HasSubstr(c.message)) << c.name;
}

// JSON also accepts a record as an array of its fields in order. The ssh array of three elements
// reads fine, because the fourth is the optional passphrase, while one harbor element out of two
// fails. A null url is an error here, although YAML takes an empty value as empty text.
TEST(AccessSettings, JsonReadingErrors) {
    const ErrorCase cases[] = {
        {"harbor url null", R"("harbor":{"url":null,"username":""})", "invalid type: unit value, expected a string"},
        {"harbor array short", R"("harbor":["u"])", "invalid length 1, expected struct HarborConfig with 2 elements"},
        {"ssh array short", R"("ssh":["u",{"path":"a"},{"path":"b"}])", "<read fine>"},
        {"ssh array empty", R"("ssh":[])", "invalid length 0, expected struct SshConfig with 4 elements"},
        {"key array empty", R"("ssh":{"user":"u","public_key":[],"private_key":{"path":"k"}})",
         "invalid length 0, expected struct PublicKeyConfig with 1 element"},
        {"path a number", R"("ssh":{"user":"u","public_key":{"path":1},"private_key":{"path":"k"}})",
         "invalid type: integer `1`, expected path string"},
        {"cluster array short", R"("kube_config":["c","s"])", "invalid length 2, expected struct KubernetesCluster with 3 elements"},
        {"user a bool", R"("ssh":{"user":true})", "invalid type: boolean `true`, expected a string"},
    };
    // Full equality works because the JSON messages hold neither a path nor a line number.
    for (const auto& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.name;
}

// The tag alone selects the variant, and its case counts. A mapping keyed by the variant name, the
// form JSON uses, is refused. A bare scalar is looked up as a variant name, so a known one fails
// for having no content and an unknown one for its name.
TEST(KubernetesAuthMethod, YamlIsChosenByTagOnly) {
    const ErrorCase cases[] = {
        {"untagged single-key mapping", "\n      KubeconfigFile: {path: /kc}",
         "settings.kube_config.auth_method: invalid type: map, expected a YAML tag starting with '!'"},
        {"untagged sequence", " [a]", "invalid type: sequence, expected a YAML tag starting with '!'"},
        {"known name as plain scalar", " KubeconfigFile", "invalid type: unit variant, expected struct variant"},
        {"known name quoted", " 'ServiceAccountToken'", "invalid type: unit variant, expected struct variant"},
        {"unknown name", " Password",
         "unknown variant `Password`, expected one of `KubeconfigFile`, `ServiceAccountToken`, `ClientCertificate`"},
        {"unknown tag", " !Kubeconfig {path: p}",
         "unknown variant `Kubeconfig`, expected one of `KubeconfigFile`, `ServiceAccountToken`, `ClientCertificate`"},
        {"tag of the wrong case", " !kubeconfigfile {path: p}", "unknown variant `kubeconfigfile`"},
        {"tagged empty value", " !KubeconfigFile", "settings.kube_config.auth_method: missing field `path`"},
        {"tagged text", " !ServiceAccountToken abc",
         "invalid type: string \"abc\", expected struct variant KubernetesAuthMethod::ServiceAccountToken"},
        {"tagged list", " !ClientCertificate [a]",
         "invalid type: sequence, expected struct variant KubernetesAuthMethod::ClientCertificate"},
        {"token missing", " !ServiceAccountToken {server_url: s}", "missing field `token`"},
        {"server_url missing first", " !ServiceAccountToken {}", "missing field `server_url`"},
        {"certificate key missing", " !ClientCertificate {server_url: s, client_cert: c}", "missing field `client_key`"},
        {"certificate cert missing", " !ClientCertificate {server_url: s, client_key: k}", "missing field `client_cert`"},
        {"duplicate in variant", " !KubeconfigFile {path: a, path: b}", "duplicate field `path`"},
        {"context a mapping", " !KubeconfigFile {path: a, context: {x: 1}}",
         "settings.kube_config.auth_method.context: invalid type: map, expected a string"},
    };
    // A tag with nothing after it is read as a variant without members, which is why that case
    // ends in a missing path and not in a type error.
    for (const auto& c : cases) EXPECT_THAT(yaml_error(with_settings(kube(c.text))), HasSubstr(c.message)) << c.name;
}

// Each variant is fetched with std::get, which throws when another alternative is held, so the
// fetch itself checks which variant the tag chose.
TEST(KubernetesAuthMethod, YamlVariantsRead) {
    Config file = read_yaml(with_settings(kube(" !KubeconfigFile\n      path: /home/op/.kube/config\n      context: prod")));
    ASSERT_TRUE(file.settings.kube_config.has_value());
    EXPECT_EQ(file.settings.kube_config->name, "c");
    EXPECT_EQ(file.settings.kube_config->server_url, "https://10.0.0.1:6443");
    const auto& method = std::get<KubeconfigFile>(file.settings.kube_config->auth_method);
    EXPECT_EQ(method.path, "/home/op/.kube/config");
    EXPECT_EQ(method.context, std::optional<std::string>("prod"));
    // A kubeconfig named in a document carries no temporary-file handle, so no deletion is tied to
    // it.
    EXPECT_EQ(method.temp_file, nullptr);

    // The token is an unquoted number in YAML, yet a text field takes it as written: 123 becomes
    // "123".
    Config token = read_yaml(with_settings(kube(" !ServiceAccountToken {server_url: https://t, token: 123}")));
    const auto& t = std::get<ServiceAccountToken>(token.settings.kube_config->auth_method);
    EXPECT_EQ(t.server_url, "https://t");
    EXPECT_EQ(t.token.expose(), "123");

    // The member called extra is unknown to the record and is passed over without an error.
    Config cert = read_yaml(with_settings(kube(" !ClientCertificate {server_url: u, client_cert: C, client_key: K, extra: 1}")));
    const auto& cc = std::get<ClientCertificate>(cert.settings.kube_config->auth_method);
    EXPECT_EQ(cc.client_cert, "C");
    EXPECT_EQ(cc.client_key.expose(), "K");

    // An alias is followed to its anchored node, tag included.
    Config alias = read_yaml("base: &m !KubeconfigFile {path: /kc}\n" +
                             with_settings(kube(" *m")));
    // The anchor sits under base, a top-level key that the config reader ignores.
    EXPECT_EQ(std::get<KubeconfigFile>(alias.settings.kube_config->auth_method).path, "/kc");
}

// The variant name is the only key of an object and its fields are the value. A null context means
// none, and the second document puts token before server_url to show that member order is free.
TEST(KubernetesAuthMethod, JsonIsASingleKeyObject) {
    Config c = read_json(json_kube(R"({"KubeconfigFile":{"path":"/kc","context":null}})"));
    const auto& method = std::get<KubeconfigFile>(c.settings.kube_config->auth_method);
    EXPECT_EQ(method.path, "/kc");
    EXPECT_FALSE(method.context.has_value());
    Config t = read_json(json_kube(R"({"ServiceAccountToken":{"token":"tok","server_url":"s"}})"));
    EXPECT_EQ(std::get<ServiceAccountToken>(t.settings.kube_config->auth_method).token.expose(), "tok");

    // The key count is checked before any content: with two variant keys the error is about the
    // single key, not about the empty ServiceAccountToken. Content must be an object, so the array
    // form that other records allow is refused here.
    const ErrorCase cases[] = {
        {"variant name as string", R"("KubeconfigFile")", "invalid type: unit variant, expected struct variant"},
        {"unknown name as string", R"("Basic")",
         "unknown variant `Basic`, expected one of `KubeconfigFile`, `ServiceAccountToken`, `ClientCertificate`"},
        {"two variant keys", R"({"KubeconfigFile":{"path":"p"},"ServiceAccountToken":{}})",
         "invalid value: map, expected map with a single key"},
        {"empty object", "{}", "invalid value: map, expected map with a single key"},
        {"unknown key", R"({"Token":{}})",
         "unknown variant `Token`, expected one of `KubeconfigFile`, `ServiceAccountToken`, `ClientCertificate`"},
        {"a number", "7", "invalid type: integer `7`, expected string or map"},
        {"null", "null", "invalid type: unit value, expected string or map"},
        {"an array", R"(["KubeconfigFile"])", "invalid type: sequence, expected string or map"},
        {"content a string", R"({"KubeconfigFile":"p"})", "invalid type: string \"p\", expected struct variant"},
        {"content an array", R"({"KubeconfigFile":["p"]})", "invalid type: sequence, expected struct variant"},
        {"content null", R"({"ClientCertificate":null})", "invalid type: unit value, expected struct variant"},
        {"content missing key", R"({"ClientCertificate":{"server_url":"s","client_key":"k"}})", "missing field `client_cert`"},
        {"path a number", R"({"KubeconfigFile":{"path":3}})", "invalid type: integer `3`, expected path string"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(json_kube(c.text)), c.message) << c.name;
}

// Unlike the passphrase, a context that is not set is written out as null in both forms, and it
// must come back as none rather than as a text.
TEST(KubernetesAuthMethod, WrittenFormsReadBack) {
    Config c = read_yaml(with_settings(kube(" !KubeconfigFile {path: /kc}")));
    // The match ends at the global line, so it pins the whole cluster record and the indentation
    // of the fields under the tag.
    EXPECT_THAT(written_yaml(c),
                HasSubstr("  kube_config:\n    name: c\n    server_url: https://10.0.0.1:6443\n"
                          "    auth_method: !KubeconfigFile\n      path: /kc\n      context: null\n  global: null\n"));
    EXPECT_THAT(written_json(c),
                HasSubstr(R"("kube_config":{"name":"c","server_url":"https://10.0.0.1:6443",)"
                          R"("auth_method":{"KubeconfigFile":{"path":"/kc","context":null}}})"));
    Config back = read_yaml(written_yaml(c));
    EXPECT_EQ(back, c);
    EXPECT_FALSE(std::get<KubeconfigFile>(back.settings.kube_config->auth_method).context.has_value());

    // The doubled backslashes leave \n for YAML, which turns it into a line break inside double
    // quotes. The certificate is therefore two lines, each ending in a newline, and the key is the
    // text true, not a boolean.
    Config cert = read_yaml(with_settings(kube(" !ClientCertificate {server_url: u, client_cert: \"-----BEGIN\\nX\\n\", client_key: 'true'}")));
    // Text with line breaks is written as a literal block, whose plain | keeps the one final
    // newline. The key keeps its quotes so that it stays a text.
    EXPECT_THAT(written_yaml(cert),
                HasSubstr("    auth_method: !ClientCertificate\n      server_url: u\n      client_cert: |\n        -----BEGIN\n"
                          "        X\n      client_key: 'true'\n"));
    // In this raw string \n is a backslash and an n, the JSON escape for the line break.
    EXPECT_THAT(written_json(cert), HasSubstr(R"("auth_method":{"ClientCertificate":{"server_url":"u","client_cert":"-----BEGIN\nX\n","client_key":"true"}})"));

    // Both forms read back to equal documents.
    for (const Config& doc : {c, cert, read_json(json_kube(R"({"ServiceAccountToken":{"server_url":"s","token":"t"}})"))}) {
        // The three documents cover one variant each, and the last was read from JSON, so crossing
        // from JSON to YAML is checked as well.
        EXPECT_EQ(read_yaml(written_yaml(doc)), doc);
        auto json = doc::json::parse(written_json(doc));
        ASSERT_TRUE(json.has_value());
        auto from_json = config::read_config_json(*json);
        ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
        EXPECT_EQ(*from_json, doc);
    }
}

// Fills every access record at once, so that sections next to each other are read and written
// together. The variable stays set throughout, because the password comes from it again on each
// later read.
TEST(AccessSettings, FullSettingsRoundTripBothForms) {
    qv_test::EnvGuard env;
    env.set("INSTALLER_HARBOR_PASSWORD", "pw");
    // The list in custom_values mixes a number and a text, and both types have to survive. The
    // passphrase line must directly follow the ssh block to belong to it, and its quotes keep 0 a
    // text.
    Config c = read_yaml(with_settings("  custom_values: {k: [1, x]}\n"
                                       "  harbor: {url: 'reg:5000', username: ''}\n" +
                                       ssh_block + "    private_key_password: '0'\n" +
                                       kube(" !ServiceAccountToken {server_url: s, token: ~}") +
                                       "  global: {hostname: example.org}\n"));
    // For a required text a bare tilde is the literal character, while for the optional passphrase
    // it means none. The writer must keep that meaning for the comparisons below to hold.
    EXPECT_EQ(std::get<ServiceAccountToken>(c.settings.kube_config->auth_method).token.expose(), "~");
    EXPECT_EQ(read_yaml(written_yaml(c)), c);
    auto json = doc::json::parse(written_json(c));
    ASSERT_TRUE(json.has_value());
    auto from_json = config::read_config_json(*json);
    ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
    EXPECT_EQ(*from_json, c);
}

// The configs are built in code to put raw bytes into the paths: ff is never valid in UTF-8, and
// c3 opens a two-byte sequence that the string does not finish. The writers must fail and not
// replace or drop the byte.
TEST(AccessSettings, PathThatIsNotUtf8CannotBeWritten) {
    Config ssh;
    ssh.settings.ssh = config::SshConfig{"root", {"/keys/\xff"}, {"/keys/id"}, std::nullopt};
    Config kubeconfig;
    kubeconfig.settings.kube_config = KubernetesCluster{"c", "s", KubeconfigFile{"/kc/\xc3", std::nullopt, nullptr}};
    for (const Config& c : {ssh, kubeconfig}) {
        auto yaml = config::write_config_yaml(c);
        ASSERT_FALSE(yaml.has_value());
        // The YAML writer adds its context before the cause, whereas the message of the JSON error
        // is the bare cause.
        EXPECT_EQ(yaml.error().chain(), "Failed to serialize config to YAML: path contains invalid UTF-8 characters");
        auto json = config::write_config_json(c);
        ASSERT_FALSE(json.has_value());
        EXPECT_EQ(json.error().message(), "path contains invalid UTF-8 characters");
    }
}

// The same cluster record is read here as the root of a document, with no settings section around
// it.
TEST(KubernetesCluster, RunStateRecordReadsAndWritesAlone) {
    const std::string text = "name: built\nserver_url: https://api:6443\nauth_method: !KubeconfigFile\n  path: /state/kubeconfig\n";
    auto root = doc::yaml::parse(text);
    ASSERT_TRUE(root.has_value());
    // The name given to the cursor becomes the first part of the path in error messages, as the
    // failing case below shows.
    auto cluster = config::read_kubernetes_cluster(doc::Cursor::yaml(**root, "kubernetes_cluster"));
    ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
    EXPECT_EQ(cluster->name, "built");
    auto value = config::write_kubernetes_cluster(*cluster);
    ASSERT_TRUE(value.has_value());
    // The input had no context, but the output spells it out as null, so the text is not identical
    // to what was read.
    EXPECT_EQ(*doc::yaml::emit(*value),
              "name: built\nserver_url: https://api:6443\nauth_method: !KubeconfigFile\n  path: /state/kubeconfig\n  context: null\n");

    auto missing = doc::yaml::parse("name: built\nserver_url: s\nauth_method: {}\n");
    auto bad = config::read_kubernetes_cluster(doc::Cursor::yaml(**missing, "kubernetes_cluster"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().message(),
                HasSubstr("kubernetes_cluster.auth_method: invalid type: map, expected a YAML tag starting with '!' at line 3"));
}

// The file must live as long as some copy of the cluster record holds the handle, and disappear
// with the last one.
TEST(KubernetesCluster, CopiesShareTheTemporaryKubeconfig) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-kubeconfig-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "kubeconfig";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a handle to the file exists.
    std::ofstream(file) << "apiVersion: v1\n";
    {
        KubernetesCluster original{"c", "s", KubeconfigFile{file, std::nullopt, std::make_shared<config::KubeconfigTempFile>(file)}};
        KubernetesCluster copy = original;
        // Compares the pointers, not the files: copying the record adds an owner to the same
        // handle and makes no second one.
        EXPECT_EQ(std::get<KubeconfigFile>(copy.auth_method).temp_file, std::get<KubeconfigFile>(original.auth_method).temp_file);
        { KubernetesCluster dropped = std::move(original); }
        // The handle of the original moved into the dropped record and was released with it. The
        // copy still owns it, so the file has to be there.
        EXPECT_TRUE(std::filesystem::exists(file));
        // The handle is not part of the value: a copy without it is equal.
        KubernetesCluster plain{"c", "s", KubeconfigFile{file, std::nullopt, nullptr}};
        EXPECT_EQ(copy, plain);
    }
    // Leaving the block destroyed the copy, the last owner, and the file went with it. This has to
    // be checked before the directory is removed, which would delete the file in any case.
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove_all(dir);
}
