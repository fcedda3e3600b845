/*
 * Exercises the two value providers that turn installer configuration into JSON, one for
 * certificate issuing and one for the platform core. YAML fragments are parsed into an install
 * context, a provider reads that context, and the outcome is compared as text, whether it is JSON
 * or an error message. The parameterised suites pin the raw values and what is left out of them.
 * The later tests cover mappings laid over those values and repeated calls on one provider.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "executors/tasks/product/value_provider/cluster_issuer.h"
#include "executors/tasks/product/value_provider/platform_core.h"

using namespace installer_commons;
using namespace installer_commons::executors::tasks::product::value_provider;

namespace {

// A context over a configuration document made of the given sections.
context::InstallContext context_with(const std::string& sections) {
    auto config = config::read_config_yaml("settings: {name: n, env: e}\n" + sections);
    // A function that returns a value cannot use ASSERT_TRUE, so a parse failure is recorded here
    // and the next line falls back to the default configuration instead of dereferencing an error.
    EXPECT_TRUE(config) << config.error().chain();
    return context::new_install_context(config ? std::move(*config) : config::default_config(), "");
}

// Folds success and failure into one string, so a table row can expect either. The JSON library
// keeps object keys sorted, which is why expected texts put email before type whatever the YAML
// order.
std::string provided(const ValueProvider& provider, const context::InstallContext& context) {
    auto value = provider.provide(context);
    return value ? value->dump() : value.error().message();
}

struct Case {
    const char* name;
    const char* sections;
    const char* expected;
};

// gtest finds this overload by argument lookup and prints the case name in place of the struct's
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClusterIssuerValues : public testing::TestWithParam<Case> {};

TEST_P(ClusterIssuerValues, FollowTheCertManagerSection) {
    EXPECT_EQ(provided(ClusterIssuerProvider(), context_with(GetParam().sections)), GetParam().expected);
}

// An absent section gives a JSON null, not an empty object. Certificate and key paths, secret_name
// and credentials stay out of the values, while a dns01 issuer without a resolver still gets an
// empty resolver object and an empty e-mail is kept as an empty string.
INSTANTIATE_TEST_SUITE_P(Kinds, ClusterIssuerValues, testing::Values(
    Case{"no section", "", "null"},
    Case{"manual keeps the paths out", "cert_manager: {type: manual, cert_path: /c.pem, key_path: /k.pem}\n",
         R"({"certManager":{"type":"manual"}})"},
    Case{"http01", "cert_manager: {type: http01, email: ops@example.org}\n",
         R"({"certManager":{"email":"ops@example.org","type":"http01"}})"},
    Case{"http01 with an empty e-mail", "cert_manager: {type: http01, email: ''}\n",
         R"({"certManager":{"email":"","type":"http01"}})"},
    Case{"dns01 without resolvers, credentials left out",
         "cert_manager: {type: dns01, provider: hetzner, email: e@x.org, secret_name: s,\n"
         "  credentials: {api-token: hidden}}\n",
         R"({"certManager":{"dns01":{"resolver":{},"type":"hetzner"},"email":"e@x.org","type":"dns01"}})"},
    Case{"dns01 cloudflare still writes a Route 53 resolver",
         "cert_manager: {type: dns01, provider: cloudflare, email: e@x.org, credentials: {t: v},\n"
         "  resolver: {route53: {region: eu-west-1, hostedZoneID: Z1}}}\n",
         R"({"certManager":{"dns01":{"resolver":{"route53":{"hostedZoneID":"Z1","region":"eu-west-1"}},)"
         R"("type":"cloudflare"},"email":"e@x.org","type":"dns01"}})"},
    Case{"dns01 with both resolvers",
         "cert_manager: {type: dns01, provider: rfc2136, email: e@x.org, credentials: {t: v},\n"
         "  resolver: {route53: {region: r, hostedZoneID: z},\n"
         "             rfc2136: {nameserver: '10.0.0.53:53', tsigKeyName: k, tsigAlgorithm: HMACSHA256}}}\n",
         R"({"certManager":{"dns01":{"resolver":{"rfc2136":{"nameserver":"10.0.0.53:53","tsigAlgorithm":"HMACSHA256",)"
         R"("tsigKeyName":"k"},"route53":{"hostedZoneID":"z","region":"r"}},"type":"rfc2136"},"email":"e@x.org",)"
         R"("type":"dns01"}})"}));

TEST(ClusterIssuerProviderTest, DnsProvidersAreNamedByTheirIds) {
    for (const char* id : {"cloudflare", "route53", "digitalocean", "hetzner", "rfc2136"}) {
        // The same minimal dns01 section is parsed for each id, and the id has to come out
        // unchanged as the issuer's type.
        auto context = context_with(std::string("cert_manager: {type: dns01, provider: ") + id +
                                    ", email: e, credentials: {t: v}}\n");
        EXPECT_EQ(cluster_issuer_values(context)["certManager"]["dns01"]["type"], id);
    }
}

class PlatformCoreValues : public testing::TestWithParam<Case> {};

TEST_P(PlatformCoreValues, FollowThePlatformCoreSection) {
    EXPECT_EQ(provided(PlatformCoreProvider(), context_with(GetParam().sections)), GetParam().expected);
}

// A section without an administrator gives adminUser as null, which differs from the bare null of
// a missing section. The snake_case YAML names become camelCase, for example first_name turns into
// firstName.
INSTANTIATE_TEST_SUITE_P(Sections, PlatformCoreValues, testing::Values(
    Case{"no section", "", "null"},
    Case{"no administrator, SMTP left out",
         "platform_core: {smtpClient: {host: mail, port: 25, from: f, username: u, password: p, useSsl: false}}\n",
         R"({"adminUser":null})"},
    Case{"administrator",
         "platform_core: {admin_user: {username: admin, first_name: Ada, last_name: Lovelace, email: ada@x.org}}\n",
         R"({"adminUser":{"email":"ada@x.org","firstName":"Ada","lastName":"Lovelace","username":"admin"}})"}));

TEST(BuiltinValueProviders, MappingIsAppliedOverTheRawValues) {
    auto context = context_with("cert_manager: {type: http01, email: ops@example.org}\n"
                                "platform_core: {admin_user: {username: a, first_name: F, last_name: L, email: m}}\n");
    struct Mapped {
        const char* name;
        TransformMap mapping;
        bool platform_core;
        const char* expected;
    };
    // In the replacing case data.certManager.type is http01, so the whole certManager object gives
    // way to that string. In the fourth case adminUser has become x, yet data.adminUser.email
    // still gives m because data refers to the raw values.
    const Mapped cases[] = {
        {"empty mapping keeps the raw values", {}, false, R"({"certManager":{"email":"ops@example.org","type":"http01"}})"},
        {"a target beside the raw members", {{"issuer.mail", "data.certManager.email"}}, false,
         R"({"certManager":{"email":"ops@example.org","type":"http01"},"issuer":{"mail":"ops@example.org"}})"},
        {"a target equal to a raw key replaces it", {{"certManager", "data.certManager.type"}}, false,
         R"({"certManager":"http01"})"},
        {"expressions see the raw values before any target",
         {{"adminUser", "'x'"}, {"seeding.firstTenant.adminEmail", "data.adminUser.email"}}, true,
         R"({"adminUser":"x","seeding":{"firstTenant":{"adminEmail":"m"}}})"},
        {"a mapping error", {{"x", "data.nope"}}, true, "CEL expression 'data.nope' failed to evaluate: no such key: nope"},
    };
    for (const auto& c : cases) {
        const std::string got = c.platform_core ? provided(PlatformCoreProvider(c.mapping), context)
                                                : provided(ClusterIssuerProvider(c.mapping), context);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Without the section the raw null becomes an object holding only the targets.
    auto bare = context_with("");
    EXPECT_EQ(provided(ClusterIssuerProvider(TransformMap{{"enabled", "false"}}), bare), R"({"enabled":false})");
}

TEST(BuiltinValueProviders, EachCallReadsTheConfigurationAgain) {
    // The section must be present, though empty, because the test later writes through
    // config.platform_core, which would hold nothing otherwise.
    auto context = context_with("platform_core: {}\n");
    const PlatformCoreProvider provider;
    const auto first = provider.provide(context);
    EXPECT_EQ(first, provider.provide(context));
    // Only the context changes; the same const provider must show the new administrator, so it
    // cannot hold on to its first result.
    context.config.platform_core->admin_user = config::AdminUserValues{"u", "f", "l", "e"};
    EXPECT_EQ(provided(provider, context), R"({"adminUser":{"email":"e","firstName":"f","lastName":"l","username":"u"}})");
}

}  // namespace
