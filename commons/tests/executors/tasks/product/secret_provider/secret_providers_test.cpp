/*
 * Checks the built-in secret providers, which turn parts of the installer's configuration into the
 * key and value data of a secret, and the CEL mapping that can then add or replace keys. Most
 * tests build a context from a few YAML lines, call `provide` through `provided`, and compare one
 * text that stands for the data, for "none" or for the error chain. The mapping is also tested on
 * its own through apply_secret_mapping, mainly to show that its errors do not reveal secret
 * values. Tests that touch environment variables or files set up their own first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "context/install_context.h"
#include "executors/tasks/product/secret_provider/cluster_issuer_secrets.h"
#include "executors/tasks/product/secret_provider/harbor_pull_secret.h"
#include "executors/tasks/product/secret_provider/platform_core_smtp.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product;
using namespace installer_commons::executors::tasks::product::secret_provider;

namespace {

// Puts a minimal settings section in front, so `sections` must be top-level YAML and must not hold
// a `settings` key of its own. A configuration that does not parse is recorded as a failure and
// replaced by the default one, which keeps the move from dereferencing an error.
context::InstallContext context_with(const std::string& sections) {
    auto config = config::read_config_yaml("settings: {name: n, env: e}\n" + sections);
    EXPECT_TRUE(config) << config.error().chain();
    return context::new_install_context(config ? std::move(*config) : config::default_config(), "");
}

SecretData data_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    SecretData data;
    for (const auto& [key, value] : entries) data.emplace(key, util::SecretString(value));
    return data;
}

// The data as compact JSON text, for comparing whole secrets.
std::string text_of(const SecretData& data) {
    // Starts as an object so that empty data prints as {}; a default-constructed json would print
    // as null. Strings that are not valid UTF-8 would make dump throw.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : data) out[key] = std::string(value.expose());
    return out.dump();
}

// What `provide` answered: the data as JSON text, "none", or the error's chained text.
std::string provided(const SecretProvider& provider, const context::InstallContext& context) {
    // The answer has two layers: the outer one is success or error, and the inner one may be empty
    // when the provider has nothing to make for this configuration.
    auto secret = provider.provide(context);
    if (!secret) return secret.error().chain();
    if (!*secret) return "none";
    // Compares addresses, not contents: the answer points at the provider's own spec, so the
    // provider must outlive it. Providers passed as temporaries are fine here, since they live
    // until the call to `provided` has returned its text.
    EXPECT_EQ((*secret)->spec, &provider.spec());
    return text_of((*secret)->data);
}

// Without an argument the mapping is unset, and the tests then see the provider's own data
// unchanged.
SecretSpec spec_with_mapping(std::optional<TextMap> mapping = std::nullopt) {
    SecretSpec spec;
    spec.namespace_ = "quorvane";
    spec.name = "s";
    spec.mapping = std::move(mapping);
    return spec;
}

// The `auth` value is the Base64 form of "user:password", with the colon kept when one side is
// empty: "user" with no password encodes "user:" as dXNlcjo=, and "pw" with no user encodes ":pw"
// as OnB3. The registry gets an entry as soon as either part is set; with both empty, `auths`
// stays empty, just as with no registry at all.
TEST(DockerConfigJson, GoldenTexts) {
    using config::HarborCredentials;
    struct Case {
        const char* name;
        std::optional<HarborCredentials> credentials;
        const char* expected;
    };
    const Case cases[] = {
        {"no registry", std::nullopt, R"({"auths":{}})"},
        {"anonymous access", HarborCredentials{"r.example", "", util::SecretString()}, R"({"auths":{}})"},
        {"user and password", HarborCredentials{"r.example", "robot$ci", util::SecretString("s3cr=t")},
         R"({"auths":{"r.example":{"auth":"cm9ib3QkY2k6czNjcj10","password":"s3cr=t","username":"robot$ci"}}})"},
        {"user without password", HarborCredentials{"r.example:5000", "user", util::SecretString()},
         R"({"auths":{"r.example:5000":{"auth":"dXNlcjo=","password":"","username":"user"}}})"},
        {"password without user", HarborCredentials{"r.example", "", util::SecretString("pw")},
         R"({"auths":{"r.example":{"auth":"OnB3","password":"pw","username":""}}})"},
        {"texts are escaped", HarborCredentials{"r.example", "u", util::SecretString("a\"b\\c")},
         R"({"auths":{"r.example":{"auth":"dTphImJcYw==","password":"a\"b\\c","username":"u"}}})"},
    };
    for (const auto& c : cases) {
        auto text = docker_config_json(c.credentials);
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(text->expose(), c.expected) << c.name;
    }
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the password cannot be
    // written as JSON text. The message does not quote the password.
    auto invalid = docker_config_json(HarborCredentials{"r.example", "u", util::SecretString("\xC3")});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "the registry credentials are not valid UTF-8 text");
}

TEST(HarborPullSecret, UsesTheResolvedCredentials) {
    const HarborPullSecretProvider provider(spec_with_mapping());
    qv_test::EnvGuard env;
    // Clears values that the machine running the tests may have set, which would otherwise replace
    // the credentials under test.
    env.unset("INSTALLER_HARBOR_USERNAME").unset("INSTALLER_HARBOR_PASSWORD");
    // The configuration's registry, its password from the environment.
    auto context = context_with("");
    // The password is left empty on purpose, so the "pw" in the result can only have come from the
    // environment. Y2k6cHc= is the Base64 form of "ci:pw".
    context.config.settings.harbor = config::HarborConfig{"cfg.example", "ci", util::SecretString()};
    env.unset("INSTALLER_HARBOR_HOST").set("INSTALLER_HARBOR_PASSWORD", "pw");
    EXPECT_EQ(provided(provider, context),
              R"({".dockerconfigjson":"{\"auths\":{\"cfg.example\":{\"auth\":\"Y2k6cHc=\",\"password\":\"pw\",)"
              R"(\"username\":\"ci\"}}}"})");
    // An empty host resolves to no registry: the secret is still made, with no entry.
    env.set("INSTALLER_HARBOR_HOST", " ");
    // The blank host in the environment wins over cfg.example in the configuration; it does not
    // fall back to it.
    EXPECT_EQ(provided(provider, context), R"({".dockerconfigjson":"{\"auths\":{}}"})");
}

// Secret values are texts, so port 25 becomes "25" and the switch becomes "false" or "true". The
// existingSecret entry is accepted in the configuration but does not become a key. With a mapping
// the original useSsl key stays beside the new use-ssl, because a mapping adds keys and does not
// rename them.
TEST(PlatformCoreSmtp, WritesTheSixKeys) {
    const std::string smtp =
        "platform_core: {smtpClient: {existingSecret: old, host: mail.example, port: 25, from: 'noreply@example.org',\n"
        "  username: mailer, password: 'p@ss', useSsl: false}}\n";
    EXPECT_EQ(provided(PlatformCoreSmtpProvider(spec_with_mapping()), context_with(smtp)),
              R"({"from":"noreply@example.org","host":"mail.example","password":"p@ss","port":"25",)"
              R"("useSsl":"false","username":"mailer"})");
    // The built-in catalogue's mapping adds the switch under a second key.
    EXPECT_EQ(provided(PlatformCoreSmtpProvider(spec_with_mapping(TextMap{{"use-ssl", "string(data.useSsl)"}})),
                       context_with(smtp)),
              R"({"from":"noreply@example.org","host":"mail.example","password":"p@ss","port":"25",)"
              R"("use-ssl":"false","useSsl":"false","username":"mailer"})");
    auto ssl = context_with("platform_core: {smtpClient: {host: h, port: 465, from: f, username: u, password: p, "
                            "useSsl: true}}\n");
    EXPECT_EQ(provided(PlatformCoreSmtpProvider(spec_with_mapping()), ssl),
              R"({"from":"f","host":"h","password":"p","port":"465","useSsl":"true","username":"u"})");

    // A missing platform_core section and one that holds just an admin account give the same
    // error. This provider never answers "none" in these cases: a chart that asks for it needs the
    // SMTP settings.
    for (const char* sections : {"", "platform_core: {admin_user: {username: a, first_name: b, last_name: c, email: d}}\n"})
        EXPECT_EQ(provided(PlatformCoreSmtpProvider(spec_with_mapping()), context_with(sections)),
                  "config.platform_core.smtpClient is not configured but is required");
}

// A missing cert_manager section is an error, while a different certificate method is a normal
// "none". With dns01 the credentials become the secret's data under their own names, unchanged in
// case and spelling, and an empty credentials map is refused instead of giving an empty secret.
TEST(ClusterIssuerDns01, FollowsTheCertManagerMethod) {
    const ClusterIssuerDns01Provider provider(spec_with_mapping());
    const std::pair<const char*, const char*> cases[] = {
        {"", "config.cert_manager is required but was not provided"},
        {"cert_manager: {type: http01, email: e}\n", "none"},
        {"cert_manager: {type: manual, cert_path: /c, key_path: /k}\n", "none"},
        {"cert_manager: {type: dns01, provider: cloudflare, email: e,\n"
         "  credentials: {api-token: t0k, CF_EMAIL: ops@example.org}}\n",
         R"({"CF_EMAIL":"ops@example.org","api-token":"t0k"})"},
        {"cert_manager: {type: dns01, provider: hetzner, email: e, credentials: {}}\n",
         "config.cert_manager dns01.credentials is empty"},
    };
    for (const auto& [sections, expected] : cases) EXPECT_EQ(provided(provider, context_with(sections)), expected) << sections;
}

// GoogleTest builds a new fixture object for each test, so each one has its own `dir_` and file
// names can be reused between tests.
class ManualTls : public testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_.path / name;
        // Binary mode writes the bytes unchanged. The unnamed stream is closed at the end of this
        // statement, so the content is on disk before a provider reads it.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Sets the certificate section directly on the context instead of through YAML, so paths need
    // no quoting.
    std::string provided_for(const std::string& cert, const std::string& key) {
        auto context = context_with("");
        context.config.cert_manager = config::CertManagerInput{config::CertManagerInput::Manual{cert, key}};
        return provided(ClusterIssuerManualTlsProvider(spec_with_mapping()), context);
    }
    qv_test::TempDir dir_;
};

// The provider does not look at the content: a key file that holds no key is passed on byte for
// byte, final newline included.
TEST_F(ManualTls, ReadsBothFilesAsTheyAre) {
    const auto cert = write("tls.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    const auto key = write("tls.key", "not even a key");
    EXPECT_EQ(provided_for(cert, key),
              R"({"tls.crt":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","tls.key":"not even a key"})");
    // Empty files are texts too.
    EXPECT_EQ(provided_for(write("empty.crt", ""), key), R"({"tls.crt":"","tls.key":"not even a key"})");
}

TEST_F(ManualTls, ExpandsALeadingTilde) {
    qv_test::EnvGuard env;
    // Makes the temporary directory the home directory, so "~/c.pem" names the file written on the
    // next line.
    env.set("HOME", dir_.path.string());
    write("c.pem", "C");
    write("k.pem", "K");
    EXPECT_EQ(provided_for("~/c.pem", "~/k.pem"), R"({"tls.crt":"C","tls.key":"K"})");
}

TEST_F(ManualTls, FileErrorsNameTheFileAndKeepTheCause) {
    const auto cert = write("tls.crt", "C");
    const auto key = write("tls.key", "K");
    const std::string missing = (dir_.path / "missing").string();
    const std::string dir = dir_.path.string();
    // 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence that is cut
    // off here.
    const std::string invalid = write("latin1.key", "caf\xE9");
    // Each message says whether the certificate or the key failed, gives the path and ends with
    // the cause. /dev/null is refused because it is not a regular file, although an empty regular
    // file is accepted.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{missing, key}, "failed to read manual TLS certificate from '" + missing + "': No such file or directory"},
        {{cert, missing}, "failed to read manual TLS private key from '" + missing + "': No such file or directory"},
        {{dir, key}, "failed to read manual TLS certificate from '" + dir + "': Is a directory"},
        {{cert, invalid}, "failed to read manual TLS private key from '" + invalid + "': stream did not contain valid UTF-8"},
        {{cert, "/dev/null"}, "failed to read manual TLS private key from '/dev/null': not a regular file"},
    };
    for (const auto& [paths, expected] : cases) EXPECT_EQ(provided_for(paths.first, paths.second), expected);
    // Permission bits do not stop root, so this case would fail when the tests run as root, as
    // they often do in containers.
    if (::geteuid() != 0) {  // root reads every file
        ::chmod(key.c_str(), 0);
        EXPECT_EQ(provided_for(cert, key), "failed to read manual TLS private key from '" + key + "': Permission denied");
    }
}

// Mirrors the DNS-01 provider: another method means there is nothing to make, while a missing
// section is an error. For any one configuration, then, at most one of the two cluster-issuer
// providers yields data.
TEST_F(ManualTls, OtherMethodsYieldNoneAndNoSectionFails) {
    const ClusterIssuerManualTlsProvider provider(spec_with_mapping());
    EXPECT_EQ(provided(provider, context_with("cert_manager: {type: http01, email: e}\n")), "none");
    EXPECT_EQ(provided(provider, context_with("cert_manager: {type: dns01, provider: route53, email: e, "
                                              "credentials: {k: v}}\n")),
              "none");
    EXPECT_EQ(provided(provider, context_with("")), "config.cert_manager is required but was not provided");
}

// One row for the parameterised test below. The same test body serves rows that succeed and rows
// that fail.
struct MappingCase {
    const char* name;
    TextMap mapping;
    const char* expected;  // the data as JSON text, or the error message
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// output instead of the raw bytes of the struct.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class SecretMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(SecretMapping, MapsTextsAndWithholdsTheData) {
    // Every row starts from these three entries. "hunter2" stands in as the secret value that must
    // not turn up in an error.
    auto result = apply_secret_mapping(GetParam().mapping, data_of({{"password", "hunter2"}, {"user", "ops"}, {"port", "25"}}));
    const std::string got = result ? text_of(*result) : result.error().chain();
    EXPECT_EQ(got, GetParam().expected);
    if (!result) {
        // Guards the expected texts as well: if a row were changed to expect a message that quotes
        // the password, the comparison above would pass and this check would still fail.
        EXPECT_EQ(got.find("hunter2"), std::string::npos);
    }
}

// The result is the original data with the mapped keys laid over it. Every expression reads the
// data as it was before the mapping, which is why the swap works: password becomes "ops" and user
// becomes "hunter2". If results were written back one at a time, user would read the already
// replaced password and end as "ops".
INSTANTIATE_TEST_SUITE_P(Results, SecretMapping, testing::Values(
    MappingCase{"empty mapping keeps the data", {}, R"({"password":"hunter2","port":"25","user":"ops"})"},
    MappingCase{"a renaming mapping keeps the old key",
                {{"username", "data.user"}}, R"({"password":"hunter2","port":"25","user":"ops","username":"ops"})"},
    MappingCase{"an existing key is replaced", {{"user", "data.user + '@example.org'"}},
                R"({"password":"hunter2","port":"25","user":"ops@example.org"})"},
    MappingCase{"expressions see the data before the mapping", {{"password", "data.user"}, {"user", "data.password"}},
                R"({"password":"ops","port":"25","user":"hunter2"})"},
    MappingCase{"string() of a boolean", {{"flag", "string(data.port == '25')"}},
                R"({"flag":"true","password":"hunter2","port":"25","user":"ops"})"}));

// A result that is not a string is refused, not converted, so a mapping has to call string()
// itself. Messages quote the expression, which comes from the catalogue, but not its value. An
// evaluation error is replaced by a fixed text because the evaluator may quote its input, as
// int(data.password) could with "hunter2". A syntax error is shown in full, since it arises before
// any data is involved.
INSTANTIATE_TEST_SUITE_P(Errors, SecretMapping, testing::Values(
    MappingCase{"boolean", {{"flag", "data.port == '25'"}},
                "secret transform target 'flag' (expr 'data.port == '25'') must evaluate to a string, got a boolean value"},
    MappingCase{"null", {{"k", "null"}}, "secret transform target 'k' (expr 'null') must evaluate to a string, got a null value"},
    MappingCase{"number", {{"k", "int(data.port)"}},
                "secret transform target 'k' (expr 'int(data.port)') must evaluate to a string, got a number value"},
    MappingCase{"array", {{"k", "[data.password]"}},
                "secret transform target 'k' (expr '[data.password]') must evaluate to a string, got a array value"},
    MappingCase{"object", {{"k", "{'p': data.password}"}},
                "secret transform target 'k' (expr '{'p': data.password}') must evaluate to a string, got a object value"},
    MappingCase{"the evaluator's message is withheld", {{"k", "int(data.password)"}},
                "secret transform target 'k' (expr 'int(data.password)') failed to evaluate (details withheld to avoid "
                "leaking secret material)"},
    MappingCase{"a missing member", {{"k", "data.nope"}},
                "secret transform target 'k' (expr 'data.nope') failed to evaluate (details withheld to avoid leaking "
                "secret material)"},
    MappingCase{"no JSON form", {{"k", "type(data)"}},
                "secret transform target 'k' (expr 'type(data)') produced a non-representable value"},
    MappingCase{"compile error", {{"k", "data."}},
                "invalid CEL expression 'data.': syntax error at line 1, column 6: expected a field name after '.' but "
                "found end of input"},
    // Keys run in byte order: "a" fails first, "b" would fail differently.
    MappingCase{"the first key in order fails", {{"b", "1"}, {"a", "data.nope"}},
                "secret transform target 'a' (expr 'data.nope') failed to evaluate (details withheld to avoid leaking "
                "secret material)"}));

// The data is encoded for CEL even when the mapping is empty, so bad bytes fail here too. The
// message names the key and leaves out the value.
TEST(SecretMappingData, ValuesMustBeUtf8) {
    auto result = apply_secret_mapping({}, data_of({{"bin", "\xFF\xFE"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "failed to encode secret data for CEL: the value of 'bin' is not valid UTF-8");
}

// Ties the list of built-in ids to the factory: adding an id to the list without a provider for it
// makes this test fail with that id in the message.
TEST(BuiltinSecretProviders, OneForEachBuiltinIdOverItsDeclaration) {
    auto spec = spec_with_mapping(TextMap{{"a", "'b'"}});
    for (std::string_view id : builtin_secret_provider_ids) {
        auto provider = make_builtin_secret_provider(id, spec);
        ASSERT_NE(provider, nullptr) << id;
        EXPECT_EQ(provider->spec(), spec);
    }
    // An id outside the list gives a null pointer, so callers have to test the result before using
    // it.
    EXPECT_EQ(make_builtin_secret_provider("my-secret", spec), nullptr);
    // The mapping is applied by provide, over the provider's own data.
    auto dns01 = make_builtin_secret_provider("cluster-issuer-dns01", spec);
    // The provider's own data is {k: v}. The mapping's expression is the CEL string literal 'b',
    // which adds a: b beside it, so the mapping extends the credentials and does not replace them.
    EXPECT_EQ(provided(*dns01, context_with("cert_manager: {type: dns01, provider: route53, email: e, "
                                            "credentials: {k: v}}\n")),
              R"({"a":"b","k":"v"})");
}

}  // namespace
