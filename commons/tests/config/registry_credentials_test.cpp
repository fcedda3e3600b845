/*
 * Checks how a registry's host, username and password are picked from command-line options,
 * environment variables, the configuration and built-in defaults, in that order. A table sets the
 * variables for one row, calls `resolve_registry_credentials` and compares the result; the
 * variables must be in place before the call, because it reads the environment itself. Further
 * tests cover the resolver for a single value and the password that is stored while a document is
 * read. The last test sends one recognisable secret through reading, resolving, printing and
 * logging and expects it in none of the resulting text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "config/registry_credentials.h"
#include "support/env_guard.h"
#include "util/log.h"

using namespace installer_commons;
using config::HarborConfig;
using config::RegistryOverrides;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// These must be the exact names the config code looks up; with another name a row would silently
// test the next source instead.
constexpr const char* host_var = "INSTALLER_HARBOR_HOST";
constexpr const char* user_var = "INSTALLER_HARBOR_USERNAME";
constexpr const char* password_var = "INSTALLER_HARBOR_PASSWORD";

// Stands for the built-in default in the expected columns.
const std::string builtin = "<built-in>";

// Holds the password as plain text so that table rows stay simple; `harbor_config` wraps it in a
// SecretString.
struct Harbor {
    std::string url, username, password;
};

// A field may hold the `builtin` marker, which is swapped for the real default only when the
// results are compared.
struct Expected {
    std::string host, username, password;
};

// The optionals keep "unset" apart from "set but empty", a difference that decides several rows:
// an empty variable still beats the configuration.
struct Case {
    const char* name;
    RegistryOverrides overrides;
    std::optional<std::string> env_host, env_user, env_password;  // none: unset
    std::optional<Harbor> harbor;
    std::optional<Expected> expected;  // none: no credentials
};

// No value means that there is no harbor section at all, which is not the same as a section with
// empty fields.
std::optional<HarborConfig> harbor_config(const std::optional<Harbor>& h) {
    if (!h) return std::nullopt;
    return HarborConfig{h->url, h->username, util::SecretString(h->password)};
}

// Unsetting explicitly keeps a value from the surrounding shell from deciding a row that expects
// the variable to be absent.
void set_or_unset(qv_test::EnvGuard& env, const char* name, const std::optional<std::string>& value) {
    if (value) env.set(name, *value);
    else env.unset(name);
}

}  // namespace

TEST(RegistryCredentials, BuiltInDefaults) {
    // The username is fixed to an exact text, while the host only has to be non-empty.
    EXPECT_EQ(config::default_registry_username(), "geiic$sdhuokjnl-rxoc");
    EXPECT_FALSE(config::default_registry_host().empty());
}

TEST(RegistryCredentials, SourcesInOrder) {
    const std::optional<std::string> unset;
    const Harbor configured{"cfg.example", "cfg-user", "cfg-pass"};
    // An empty or blank host from an option or variable ends the search with no credentials; it
    // does not fall through to the configuration. An empty url in the configuration does fall back
    // to the default. A variable that is not valid UTF-8 counts as unset: in "\xc3(" the first
    // byte asks for a continuation byte that `(` is not. Only the host is trimmed. An empty
    // username is kept from any source, but an empty password is replaced by the default when it
    // comes from the configuration.
    const Case cases[] = {
        {"nothing anywhere: the built-in defaults", {}, unset, unset, unset, std::nullopt, Expected{builtin, builtin, builtin}},
        {"configuration", {}, unset, unset, unset, configured, Expected{"cfg.example", "cfg-user", "cfg-pass"}},
        {"environment beats configuration", {}, "env.example", "env-user", "env-pass", configured,
         Expected{"env.example", "env-user", "env-pass"}},
        {"options beat everything", {"opt.example", "opt-user", "opt-pass"}, "env.example", "env-user", "env-pass", configured,
         Expected{"opt.example", "opt-user", "opt-pass"}},
        {"empty host option: no credentials", {"", "u", "p"}, "env.example", unset, unset, configured, std::nullopt},
        {"empty host variable: no credentials", {}, "", unset, unset, configured, std::nullopt},
        {"blank host variable: no credentials", {}, " \t\r\n", unset, unset, configured, std::nullopt},
        {"Unicode blanks only: no credentials", {}, "\u00a0\u2003\u3000\u0085", unset, unset, configured, std::nullopt},
        {"host variable not UTF-8: configuration", {}, "\xff\xfe", unset, unset, configured,
         Expected{"cfg.example", "cfg-user", "cfg-pass"}},
        {"host variable not UTF-8, no configuration: default", {}, "\xc3(", unset, unset, std::nullopt,
         Expected{builtin, builtin, builtin}},
        {"host trimmed, user and password keep their blanks", {}, " \u2009reg.example:5000 \n", "  bob ", " pw ", std::nullopt,
         Expected{"reg.example:5000", "  bob ", " pw "}},
        {"zero-width space and U+001C are not white space", {}, "\u200breg\x1c", unset, unset, std::nullopt,
         Expected{"\u200breg\x1c", builtin, builtin}},
        {"empty url and username in the configuration", {}, unset, unset, unset, Harbor{"", "", ""},
         Expected{builtin, "", builtin}},
        {"empty user variable beats the configured user", {}, unset, "", unset, configured, Expected{"cfg.example", "", "cfg-pass"}},
        {"empty password option beats the variable", {std::nullopt, std::nullopt, ""}, unset, unset, "env-pass", configured,
         Expected{"cfg.example", "cfg-user", ""}},
        {"empty password variable beats the configuration", {}, unset, unset, "", configured, Expected{"cfg.example", "cfg-user", ""}},
        {"password variable not UTF-8: configured password", {}, unset, unset, "\xff", configured,
         Expected{"cfg.example", "cfg-user", "cfg-pass"}},
        {"anonymous access", {"reg.example", "", ""}, unset, "env-user", "env-pass", configured, Expected{"reg.example", "", ""}},
    };
    for (const auto& c : cases) {
        qv_test::EnvGuard env;
        set_or_unset(env, host_var, c.env_host);
        set_or_unset(env, user_var, c.env_user);
        set_or_unset(env, password_var, c.env_password);
        auto got = config::resolve_registry_credentials(harbor_config(c.harbor), c.overrides);
        // Leaves the row here, since there is no result to dereference.
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name;
        // Lets the table say "default" without repeating the default values, so changing them does
        // not touch the rows.
        auto or_default = [](const std::string& v, std::string_view d) { return v == builtin ? std::string(d) : v; };
        EXPECT_EQ(got->host, or_default(c.expected->host, config::default_registry_host())) << c.name;
        EXPECT_EQ(got->username, or_default(c.expected->username, config::default_registry_username())) << c.name;
        EXPECT_EQ(got->password.expose(), or_default(c.expected->password, config::default_registry_password().expose()))
            << c.name;
    }
}

TEST(RegistryCredentials, ConfiguredPasswordIsTheOneReadFromTheEnvironment) {
    qv_test::EnvGuard env;
    // The variable has to be set before the read: the harbor block below has no password, and the
    // reader takes it from the environment.
    env.unset(host_var).unset(user_var).set(password_var, "read-time");
    auto c = config::read_config_yaml("settings:\n  name: n\n  env: e\n  harbor: {url: r.example, username: u}\n");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // The variable has changed since the document was read: the resolution reads it again.
    env.set(password_var, "resolve-time");
    auto got = config::resolve_registry_credentials(c->settings.harbor, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->password.expose(), "resolve-time");
    // With the variable gone, the resolver falls back to the configuration, which still holds the
    // password stored during the read.
    env.unset(password_var);
    got = config::resolve_registry_credentials(c->settings.harbor, {});
    EXPECT_EQ(got->password.expose(), "read-time");
}

TEST(RegistryCredentials, ValueResolution) {
    qv_test::EnvGuard env;
    env.unset("QV_TEST_REGISTRY_VALUE");
    // The arguments are option, variable name, configured value and default, and the first one
    // present wins. Empty text counts as present, so "" beats "d". Nothing is trimmed, as " o "
    // shows, and with no source at all the result is empty.
    EXPECT_EQ(config::resolve_registry_value(std::nullopt, "QV_TEST_REGISTRY_VALUE", std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(config::resolve_registry_value(std::nullopt, "QV_TEST_REGISTRY_VALUE", std::nullopt, "d"), "d");
    EXPECT_EQ(config::resolve_registry_value(std::nullopt, "QV_TEST_REGISTRY_VALUE", "", "d"), "");
    env.set("QV_TEST_REGISTRY_VALUE", "");
    EXPECT_EQ(config::resolve_registry_value(std::nullopt, "QV_TEST_REGISTRY_VALUE", "c", "d"), "");
    EXPECT_EQ(config::resolve_registry_value("", "QV_TEST_REGISTRY_VALUE", "c", "d"), "");
    EXPECT_EQ(config::resolve_registry_value(" o ", "QV_TEST_REGISTRY_VALUE", "c", "d"), " o ");
}

// No text the configuration layer produces, and nothing it logs, carries a registry, SSH or
// cluster secret.
TEST(Secrets, NeverInDiagnosticTextLogsOrErrors) {
    // Distinctive enough not to turn up by chance, and free of characters that would need quoting
    // in the YAML below.
    const std::string secret = "Zq7-RECOGNISABLE-secret-91x";
    std::string captured;
    log::set_listener([&](std::string_view target, log::Level, std::string_view message) {
        captured += std::string(target) + ": " + std::string(message) + "\n";
    });
    // The most detailed level, so that low-level messages are captured and checked too.
    log::set_filter("trace");

    qv_test::EnvGuard env;
    env.set(password_var, secret).unset(host_var).unset(user_var);
    const std::string text = "settings:\n  name: n\n  env: e\n"
                             "  harbor: {url: r.example, username: u}\n"
                             "  ssh:\n    user: root\n    public_key: {path: /k.pub}\n    private_key: {path: /k}\n"
                             "    private_key_password: " + secret + "\n"
                             "  kube_config:\n    name: c\n    server_url: s\n"
                             "    auth_method: !ServiceAccountToken {server_url: s, token: " + secret + "}\n";
    auto c = config::read_config_yaml(text);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // The same secret is now in the variable, the SSH key password, the cluster token and this
    // option, so a leak from any of them is found by one search.
    auto credentials = config::resolve_registry_credentials(c->settings.harbor, {std::nullopt, std::nullopt, secret});
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->password.expose(), secret);

    std::ostringstream printed;
    // Stream output, the multi-line diagnostic text and fmt formatting are separate ways to print
    // a secret, so each is tried.
    printed << *c->settings.ssh << "\n" << config::diagnostic_text(*c->settings.ssh, util::DebugLayout::multi_line) << "\n"
            << credentials->password << "\n" << c->settings.harbor->password << "\n"
            << fmt::format("{}", credentials->password) << "\n";
    // A reading error after the secrets were read.
    auto failed = config::read_config_yaml(text + "  global: [x]\n");
    ASSERT_FALSE(failed.has_value());
    printed << failed.error().chain() << "\n";

    log::set_listener(nullptr);
    log::set_filter("info");
    EXPECT_THAT(printed.str(), Not(HasSubstr(secret)));
    // Without this, the check above would also pass if nothing had been printed.
    EXPECT_THAT(printed.str(), HasSubstr("[REDACTED]"));
    // The log names the source of each value and not the password. It also proves that the
    // listener received messages, so the absence check that follows has something to search.
    EXPECT_THAT(captured, HasSubstr("registry r.example (host from configuration), user from configuration, "
                                    "password from command-line option"));
    EXPECT_THAT(captured, Not(HasSubstr(secret)));
}
