#include <gtest/gtest.h>

#include "config/validation/domain.h"
#include "config/validation/field_errors.h"

using namespace installer_commons::config::validation;

TEST(DomainCheck, FirstFailingRuleNamesTheProblem) {
    struct Case {
        std::string domain;
        const char* code;  // "" when acceptable
    } cases[] = {
        {"", "domain_required"},
        {"https://example.com/", "domain_scheme"},
        {"https://x", "domain_scheme"},
        {"example.com/app", "domain_path"},
        {"*.example.com", "domain_wildcard"},
        {"example.com:8443", "domain_port"},
        {"::1", "domain_port"},
        {"[2001:db8::1]", "domain_port"},
        {" example.com", "domain_whitespace"},
        {"exa\u00a0mple.com", "domain_whitespace"},
        {"exa\u3000mple.com", "domain_whitespace"},
        {"example.com\u0085", "domain_whitespace"},
        {"exa\u2028mple.com", "domain_whitespace"},
        {"example.com\t", "domain_whitespace"},
        {"exa\u200bmple.com", "domain_non_ascii"},
        {"m\u00fcller.de", "domain_non_ascii"},
        {"xn--mller-kva.de", ""},
        {"10.0.0.1", "domain_is_ip"},
        {"10.0.0.01", "domain_tld"},
        {"256.0.0.1", "domain_tld"},
        {"-example.com", "domain_syntax"},
        {"example..com", "domain_syntax"},
        {"example.com.", "domain_syntax"},
        {"ex_ample.com", "domain_syntax"},
        {"example." + std::string(64, 'a'), "domain_syntax"},
        {std::string(250, 'a') + ".com", "domain_syntax"},
        {"localhost", "domain_not_fqdn"},
        {"example.c", "domain_tld"},
        {"example.c0m", "domain_tld"},
        {"example.com", ""},
        {"apps.customer.example", ""},
        {"123.example.com", ""},
    };
    for (const auto& c : cases) {
        auto map = validate_domain(c.domain);
        if (std::string(c.code).empty()) {
            EXPECT_TRUE(map.is_empty()) << c.domain;
            continue;
        }
        auto fields = map.field_level();
        ASSERT_EQ(fields.size(), 1u) << c.domain;
        ASSERT_EQ(fields["hostname"].size(), 1u) << c.domain;
        EXPECT_EQ(fields["hostname"][0].code, c.code) << c.domain;
        EXPECT_EQ(fields["hostname"][0].params.at("value"), c.domain);
    }
}

TEST(DomainCheck, JsonPayloadOfAPortError) {
    auto json = validation_errors_to_json(validate_domain("example.com:8443"));
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->dump(),
              R"({"hostname":[{"code":"domain_port","message":"Remove the port number","params":{"value":"example.com:8443"}}]})");
    EXPECT_FALSE(validation_errors_to_json(validate_domain("example.com")).has_value());
}

TEST(FieldErrorMap, NestedIndexedAndSchemaForms) {
    FieldErrorMap child;
    child.add("path", {"path_does_not_exist", std::nullopt, {{"path", "/x"}}});
    FieldErrorMap map;
    map.add_nested("public_key", FieldErrorMap{});
    EXPECT_TRUE(map.is_empty());
    map.add_nested("public_key", child);
    for (std::uint64_t pos : {2u, 10u, 0u}) map.add_indexed("nodes", pos, child);
    map.add("user", {"length", std::nullopt, {{"min", 1}, {"max", 32}}});
    map.add("user", {"second", "two rules", {}});
    EXPECT_EQ(map.field_level().size(), 1u);
    EXPECT_EQ(map.to_json().dump(),
              R"({"nodes":{"0":{"path":[{"code":"path_does_not_exist","message":null,"params":{"path":"/x"}}]},)"
              R"("10":{"path":[{"code":"path_does_not_exist","message":null,"params":{"path":"/x"}}]},)"
              R"("2":{"path":[{"code":"path_does_not_exist","message":null,"params":{"path":"/x"}}]}},)"
              R"("public_key":{"path":[{"code":"path_does_not_exist","message":null,"params":{"path":"/x"}}]},)"
              R"("user":[{"code":"length","message":null,"params":{"max":32,"min":1}},{"code":"second","message":"two rules","params":{}}]})");
    EXPECT_EQ(schema_error("missing field `host`").to_json().dump(),
              R"({"schema":[{"code":"invalid","message":"missing field `host`","params":{}}]})");
}

TEST(HostName, Rule) {
    EXPECT_TRUE(is_valid_host_name("a"));
    EXPECT_TRUE(is_valid_host_name("1.2.3"));
    EXPECT_FALSE(is_valid_host_name(""));
    EXPECT_FALSE(is_valid_host_name(".a"));
    EXPECT_FALSE(is_valid_host_name("a-"));
    EXPECT_TRUE(is_valid_host_name(std::string(63, 'a') + "." + std::string(63, 'b')));
    EXPECT_TRUE(is_ipv6_address("::ffff:10.0.0.1"));
    EXPECT_FALSE(is_ipv6_address("::ffff:10.0.0.01"));
    EXPECT_FALSE(is_ipv4_address("1.2.3"));
    EXPECT_FALSE(is_ipv4_address("1.2.3.4."));
}
