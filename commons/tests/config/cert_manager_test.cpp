#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/section_test_support.h"

using namespace installer_commons;
using namespace qv_config_test;
using config::CertManagerInput;
using config::Dns01Provider;
using ::testing::HasSubstr;

namespace {

std::string cert(const std::string& body) { return with_yaml("cert_manager:" + body); }

util::Result<CertManagerInput> read_yaml_section(const std::string& body) {
    auto c = config::read_config_yaml(cert(body));
    if (!c) return std::unexpected(c.error());
    if (!c->cert_manager) return util::fail("no section");
    return *c->cert_manager;
}

const CertManagerInput::Dns01& dns_of(const CertManagerInput& input) { return std::get<CertManagerInput::Dns01>(input.method); }

}  // namespace

TEST(CertManager, AbsentForms) {
    for (const char* body : {"\n", " ~\n", " null\n"}) {
        auto c = config::read_config_yaml(cert(body));
        ASSERT_TRUE(c.has_value()) << body;
        EXPECT_FALSE(c->cert_manager.has_value());
        EXPECT_THAT(config::write_config_yaml(*c).value(), HasSubstr("cert_manager: null\n"));
    }
    auto j = read_json_text(with_json("cert_manager", "null"));
    ASSERT_TRUE(j.has_value());
    EXPECT_FALSE(j->cert_manager.has_value());
}

TEST(CertManager, YamlReadingErrors) {
    const ErrorCase cases[] = {
        {"empty mapping", cert(" {}\n"), "cert_manager: missing field `type`"},
        {"paths without type", cert("\n  cert_path: /c\n  key_path: /k\n"), "missing field `type`"},
        {"a list", cert(" [manual]\n"), "cert_manager: invalid type: sequence, expected struct CertManagerInput"},
        {"bare text", cert(" manual\n"), "invalid type: string \"manual\", expected struct CertManagerInput"},
        {"quoted null", cert(" 'null'\n"), "invalid type: string \"null\", expected struct CertManagerInput"},
        {"type twice", cert("\n  type: manual\n  type: manual\n"), "cert_manager: duplicate field `type` at line 6 column 3"},
        {"type twice after a bad one", cert("\n  type: bogus\n  type: manual\n"), "duplicate field `type`"},
        {"cert path twice", cert("\n  type: manual\n  cert_path: a\n  cert_path: b\n  key_path: k\n"), "duplicate field `cert_path`"},
        {"manual without paths", cert("\n  type: manual\n"), "cert_manager: missing field `cert_path`"},
        {"manual with cert only", cert("\n  type: manual\n  cert_path: /c\n"), "missing field `key_path`"},
        {"http01 without email", cert("\n  type: http01\n"), "missing field `email`"},
        {"index 3", cert("\n  type: 3\n"), "cert_manager.type: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"other case", cert("\n  type: DNS01\n"), "unknown variant `DNS01`, expected one of `manual`, `http01`, `dns01`"},
        {"type quoted digits", cert("\n  type: '2'\n"), "unknown variant `2`, expected one of `manual`, `http01`, `dns01`"},
        {"type a boolean", cert("\n  type: true\n"), "invalid type: boolean `true`, expected variant identifier"},
        {"dns01 without provider", cert("\n  type: dns01\n  secret_name: s\n  email: e\n  credentials: {}\n  resolver: {}\n"),
         "cert_manager: missing field `provider`"},
        {"unknown provider", cert("\n  type: dns01\n  provider: aws\n"),
         "cert_manager.provider: unknown variant `aws`, expected one of `cloudflare`, `route53`, `digitalocean`, `hetzner`, `rfc2136`"},
        {"provider a number", cert("\n  type: dns01\n  provider: 3\n"), "invalid type: integer `3`, expected string or map"},
        {"provider null", cert("\n  type: dns01\n  provider: ~\n"), "invalid type: unit value, expected string or map"},
        {"provider map of two", cert("\n  type: dns01\n  provider: {hetzner: ~, rfc2136: ~}\n"),
         "invalid value: map, expected map with a single key"},
        {"provider empty map", cert("\n  type: dns01\n  provider: {}\n"), "invalid value: map, expected map with a single key"},
        {"provider index 5", cert("\n  type: dns01\n  provider: {5: ~}\n"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"provider map value", cert("\n  type: dns01\n  provider: {hetzner: 1}\n"), "invalid type: integer `1`, expected unit"},
        {"credentials null", cert("\n  type: dns01\n  provider: hetzner\n  credentials: ~\n"),
         "cert_manager.credentials: invalid type: unit value, expected a map"},
        {"credentials empty value", cert("\n  type: dns01\n  provider: hetzner\n  credentials:\n"), "invalid type: unit value, expected a map"},
        {"credentials a list", cert("\n  type: dns01\n  provider: hetzner\n  credentials: [a]\n"), "invalid type: sequence, expected a map"},
        {"credential a number", cert("\n  type: dns01\n  provider: hetzner\n  credentials: {api-key: 12345}\n"),
         "cert_manager.credentials.api-key: invalid type: integer `12345`, expected a string"},
        {"credential name a number", cert("\n  type: dns01\n  provider: hetzner\n  credentials: {1: x}\n"),
         "invalid type: integer `1`, expected a string"},
        {"email null", cert("\n  type: dns01\n  provider: hetzner\n  email: ~\n"), "invalid type: unit value, expected a string"},
        {"email a number", cert("\n  type: http01\n  email: 5\n"), "invalid type: integer `5`, expected a string"},
        {"resolver null", cert("\n  type: dns01\n  provider: route53\n  resolver: ~\n"),
         "cert_manager.resolver: invalid type: unit value, expected struct Dns01Resolver"},
        {"resolver a text", cert("\n  type: dns01\n  provider: route53\n  resolver: r\n"),
         "invalid type: string \"r\", expected struct Dns01Resolver"},
        {"resolver sequence long", cert("\n  type: dns01\n  provider: route53\n  resolver: [~, ~, ~]\n"),
         "invalid length 3, expected 2 elements in sequence"},
        {"resolver key twice", cert("\n  type: dns01\n  provider: route53\n  resolver: {route53: ~, route53: ~}\n"),
         "duplicate field `route53`"},
        {"route53 without region", cert("\n  type: dns01\n  provider: route53\n  resolver: {route53: {hostedZoneID: Z1}}\n"),
         "cert_manager.resolver.route53: missing field `region`"},
        {"route53 empty sequence", cert("\n  type: dns01\n  provider: route53\n  resolver: {route53: []}\n"),
         "invalid length 0, expected struct Route53Resolver with 2 elements"},
        {"rfc2136 without algorithm",
         cert("\n  type: dns01\n  provider: rfc2136\n  resolver:\n    rfc2136: {nameserver: 'ns:53', tsigKeyName: k}\n"),
         "missing field `tsigAlgorithm`"},
        {"rfc2136 sequence short", cert("\n  type: dns01\n  provider: rfc2136\n  resolver: [~, [a, b]]\n"),
         "invalid length 2, expected struct Rfc2136Resolver with 3 elements"},
        {"local tag inside", cert("\n  type: manual\n  cert_path: !path /c\n  key_path: /k\n"),
         "untagged and internally tagged enums do not support enum input"},
    };
    for (const auto& c : cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;
}

TEST(CertManager, JsonReadingErrors) {
    const ErrorCase cases[] = {
        {"a text", R"("manual")", "invalid type: string \"manual\", expected struct CertManagerInput"},
        {"an array", R"(["manual","/c","/k"])", "invalid type: sequence, expected struct CertManagerInput"},
        {"empty object", "{}", "missing field `type`"},
        {"index 3", R"({"type":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"negative index", R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {"provider a number", R"({"type":"dns01","provider":1})", "invalid type: integer `1`, expected string or map"},
        {"provider map value", R"({"type":"dns01","provider":{"hetzner":[]}})", "invalid type: sequence, expected unit"},
        {"credential a number", R"({"type":"dns01","provider":"hetzner","credentials":{"api-key":1}})",
         "invalid type: integer `1`, expected a string"},
        {"credentials null", R"({"type":"dns01","provider":"hetzner","credentials":null})", "invalid type: unit value, expected a map"},
        {"resolver null", R"({"type":"dns01","provider":"hetzner","resolver":null})",
         "invalid type: unit value, expected struct Dns01Resolver"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(with_json("cert_manager", c.text)), c.message) << c.name;
}

TEST(CertManager, Methods) {
    auto manual = read_yaml_section("\n  key_path: /k\n  email: dropped@example.com\n  cert_path: /c\n  type: manual\n");
    ASSERT_TRUE(manual.has_value()) << manual.error().message();
    EXPECT_EQ(*manual, (CertManagerInput{CertManagerInput::Manual{"/c", "/k"}}));

    auto http = read_yaml_section("\n  type: 1\n  email: ops@example.com\n");
    ASSERT_TRUE(http.has_value()) << http.error().message();
    EXPECT_EQ(*http, (CertManagerInput{CertManagerInput::Http01{"ops@example.com"}}));

    auto by_index = read_yaml_section("\n  type: 2\n  provider: {rfc2136: ~}\n");
    ASSERT_TRUE(by_index.has_value()) << by_index.error().message();
    EXPECT_EQ(dns_of(*by_index).provider, Dns01Provider::rfc2136);

    struct ProviderCase {
        const char* text;
        Dns01Provider expected;
    } providers[] = {{"cloudflare", Dns01Provider::cloudflare}, {"{route53: {}}", Dns01Provider::route53},
                     {"{2: ~}", Dns01Provider::digitalocean}, {"'hetzner'", Dns01Provider::hetzner},
                     {"{rfc2136: }", Dns01Provider::rfc2136}};
    for (const auto& p : providers) {
        auto s = read_yaml_section(std::string("\n  type: dns01\n  provider: ") + p.text + "\n");
        ASSERT_TRUE(s.has_value()) << p.text << ": " << s.error().message();
        EXPECT_EQ(dns_of(*s).provider, p.expected) << p.text;
    }

    auto credentials = read_yaml_section(
        "\n  type: dns01\n  provider: route53\n  credentials:\n    secret-access-key: s\n    access-key-id: '12345'\n"
        "    api-token: first\n    api-token: second\n");
    ASSERT_TRUE(credentials.has_value()) << credentials.error().message();
    EXPECT_EQ(dns_of(*credentials).credentials,
              (std::map<std::string, std::string>{{"access-key-id", "12345"}, {"api-token", "second"}, {"secret-access-key", "s"}}));

    auto resolver = read_yaml_section("\n  type: dns01\n  provider: route53\n  resolver:\n    route53: ~\n    other: 1\n");
    ASSERT_TRUE(resolver.has_value()) << resolver.error().message();
    EXPECT_EQ(dns_of(*resolver).resolver, config::Dns01Resolver{});
}

TEST(CertManager, Dns01DefaultsAndWrittenForm) {
    auto s = read_yaml_section("\n  type: dns01\n  provider: hetzner\n");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const auto& dns = dns_of(*s);
    EXPECT_EQ(dns.secret_name, "cluster-issuer-dns01");
    EXPECT_EQ(config::default_dns01_secret_name(), "cluster-issuer-dns01");
    EXPECT_EQ(dns.email, "");
    EXPECT_TRUE(dns.credentials.empty());
    EXPECT_EQ(dns.resolver, config::Dns01Resolver{});

    config::Config c = config::default_config();
    c.cert_manager = *s;
    EXPECT_THAT(config::write_config_yaml(c).value(),
                HasSubstr("cert_manager:\n  type: dns01\n  secret_name: cluster-issuer-dns01\n  provider: hetzner\n  email: ''\n"
                          "  credentials: {}\n  resolver: {}\nplatform_core: null\n"));
    EXPECT_THAT(config::write_config_json(c).value(),
                HasSubstr(R"("cert_manager":{"type":"dns01","secret_name":"cluster-issuer-dns01","provider":"hetzner",)"
                          R"("email":"","credentials":{},"resolver":{}})"));

    CertManagerInput::Dns01 both;
    both.provider = Dns01Provider::cloudflare;
    both.credentials = {{"secret-access-key", "s"}, {"access-key-id", "a"}};
    both.resolver.rfc2136 = config::Rfc2136Resolver{"ns:53", "key", "hmac-sha256"};
    both.resolver.route53 = config::Route53Resolver{"eu-west-1", ""};
    c.cert_manager = CertManagerInput{both};
    auto yaml = config::write_config_yaml(c).value();
    EXPECT_THAT(yaml, HasSubstr("  credentials:\n    access-key-id: a\n    secret-access-key: s\n  resolver:\n"
                                "    route53:\n      region: eu-west-1\n      hostedZoneID: ''\n"
                                "    rfc2136:\n      nameserver: ns:53\n      tsigKeyName: key\n      tsigAlgorithm: hmac-sha256\n"));
    EXPECT_EQ(config::read_config_yaml(yaml).value(), c);
    EXPECT_EQ(read_json_text(config::write_config_json(c).value()).value(), c);

    c.cert_manager = CertManagerInput{CertManagerInput::Manual{"/etc/tls/cert.pem", "/etc/tls/key.pem"}};
    EXPECT_THAT(config::write_config_yaml(c).value(),
                HasSubstr("cert_manager:\n  type: manual\n  cert_path: /etc/tls/cert.pem\n  key_path: /etc/tls/key.pem\n"));
}

TEST(CertManager, JsonReadsTheSameAsYaml) {
    auto yaml = read_yaml_section(
        "\n  type: dns01\n  provider: route53\n  email: a@b.c\n  credentials: {secret-access-key: s, access-key-id: a}\n"
        "  resolver: {route53: [eu-west-1]}\n");
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    auto json = read_json_text(with_json(
        "cert_manager",
        R"({"type":2,"provider":{"route53":{}},"email":"a@b.c","credentials":{"secret-access-key":"s","access-key-id":"a"},)"
        R"("resolver":[{"region":"eu-west-1"}]})"));
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json->cert_manager, *yaml);
    EXPECT_EQ(dns_of(*yaml).resolver.route53, (config::Route53Resolver{"eu-west-1", ""}));
}
