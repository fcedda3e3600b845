#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/env_defaults.h"
#include "config/section_test_support.h"

using namespace installer_commons;
using namespace qv_config_test;
using config::Infrastructure;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* const network = "0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b";
const char* const image = "11111111-2222-3333-4444-555555555555";

// The cloud keys of a provider mapping, each on its own line at the given indentation.
std::string cloud_keys(const std::string& image_text = image) {
    return "    auth_url: https://id.example:5000/v3\n    username: admin\n    domain_name: Default\n"
           "    tenant_name: proj\n    network_name: net\n    network_uuid: " + std::string(network) +
           "\n    image_uuid: " + image_text + "\n";
}

std::string full_install(const std::string& vm, const std::string& provider) {
    return with_yaml("infrastructure:\n  type: full_install\n  vm_config:" + vm + "\n  provider_credentials:" + provider);
}

std::string with_provider(const std::string& provider) { return full_install(" {}", provider); }

const Infrastructure::FullInstall& full_of(const config::Config& c) {
    return std::get<Infrastructure::FullInstall>(c.infrastructure->variant);
}

}  // namespace

TEST(VmConfig, EmptyMappingGivesTheDefaultsAndIsWrittenInFull) {
    EnvGuard password("VIRTUOZZO_PASSWORD", nullptr);
    auto c = config::read_config_yaml(with_provider("\n    provider: virtuozzo\n" + cloud_keys()));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    const auto& vm = full_of(*c).vm_config;
    EXPECT_EQ(vm, (config::VMConfig{3, 2, "va-2-8", "va-8-16", "k8s"}));
    auto yaml = config::write_config_yaml(*c);
    ASSERT_TRUE(yaml.has_value());
    EXPECT_THAT(*yaml, HasSubstr("  vm_config:\n    master_count: 3\n    worker_count: 2\n    master_flavor: va-2-8\n"
                                 "    worker_flavor: va-8-16\n    vm_name_prefix: k8s\n"));
}

TEST(VmConfig, ValuesAndErrors) {
    const std::string provider = "\n    provider: virtuozzo\n" + cloud_keys();
    struct Case {
        const char* vm;
        config::VMConfig expected;
    } ok[] = {
        {" {master_count: 18446744073709551615, worker_count: 0x10}", {18446744073709551615ull, 16, "va-2-8", "va-8-16", "k8s"}},
        {" {vm_name_prefix: '123', master_flavor: 'true', unknown: 5}", {3, 2, "true", "va-8-16", "123"}},
        {" [1, 0, a, b]", {1, 0, "a", "b", "k8s"}},
        {" []", {}},
    };
    for (const auto& c : ok) {
        auto config = config::read_config_yaml(full_install(c.vm, provider));
        ASSERT_TRUE(config.has_value()) << c.vm << ": " << config.error().message();
        EXPECT_EQ(full_of(*config).vm_config, c.expected) << c.vm;
    }
    const ErrorCase errors[] = {
        {"empty value", full_install("", provider), "infrastructure.vm_config: invalid type: unit value, expected struct VMConfig"},
        {"a text", full_install(" big", provider), "invalid type: string \"big\", expected struct VMConfig"},
        {"negative count", full_install(" {master_count: -1}", provider),
         "infrastructure.vm_config.master_count: invalid value: integer `-1`, expected usize"},
        {"fractional count", full_install(" {master_count: 3.5}", provider), "invalid type: floating point `3.5`, expected usize"},
        {"quoted count", full_install(" {worker_count: '3'}", provider), "invalid type: string \"3\", expected usize"},
        {"count too large", full_install(" {worker_count: 18446744073709551616}", provider), "expected usize"},
        {"prefix a plain number", full_install(" {vm_name_prefix: 123}", provider),
         "infrastructure.vm_config.vm_name_prefix: invalid type: integer `123`, expected a string"},
        {"flavor a boolean", full_install(" {worker_flavor: true}", provider), "invalid type: boolean `true`, expected a string"},
        {"key twice", full_install(" {master_count: 1, master_count: 2}", provider), "duplicate field `master_count`"},
        {"sequence too long", full_install(" [1, 2, a, b, c, d]", provider), "invalid length 6, expected 5 elements in sequence"},
    };
    for (const auto& c : errors) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;
}

TEST(VmConfig, FieldMatcher) {
    const char* keys[] = {"master_count", "worker_count", "master_flavor", "worker_flavor", "vm_name_prefix"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(config::vm_config_field(keys[i]), i);
    using namespace std::string_view_literals;
    for (std::string_view other : {"Master_count"sv, "master_count "sv, "master"sv, ""sv, "vm_name_prefix\0x"sv})
        EXPECT_EQ(config::vm_config_field(other), std::nullopt) << other;
}

TEST(Provider, TagForms) {
    EnvGuard password("VIRTUOZZO_PASSWORD", "s3cret");
    const std::string accepted[] = {
        with_provider("\n    provider: openstack\n" + cloud_keys()),
        with_provider("\n    provider: virtuozzo\n" + cloud_keys()),
        with_provider("\n" + cloud_keys() + "    provider: openstack\n"),
        with_provider("\n    provider: 0\n" + cloud_keys()),
        with_provider("\n    provider: virtuozzo\n    password: from-the-file\n" + cloud_keys()),
        with_provider(" [openstack, https://id.example:5000/v3, admin, Default, proj, net, " + std::string(network) + ", " + image + "]\n"),
        with_provider("\n    provider: virtuozzo\n" + cloud_keys("'{11111111-2222-3333-4444-555555555555}'")),
        with_provider("\n    provider: virtuozzo\n" + cloud_keys("urn:uuid:11111111-2222-3333-4444-555555555555")),
        with_provider("\n    provider: virtuozzo\n" + cloud_keys("11111111-2222-3333-4444-555555555555")),
        with_provider("\n    provider: virtuozzo\n" + cloud_keys("'11111111222233334444555555555555'")),
        with_provider("\n    provider: virtuozzo\n" + cloud_keys("11111111-2222-3333-4444-5555555555AA")),
    };
    for (std::size_t i = 0; i < std::size(accepted); ++i) {
        auto c = config::read_config_yaml(accepted[i]);
        ASSERT_TRUE(c.has_value()) << i << ": " << c.error().message();
        const auto& cloud = full_of(*c).provider_credentials.virtuozzo;
        EXPECT_EQ(cloud.auth_url, "https://id.example:5000/v3") << i;
        EXPECT_EQ(cloud.username, "admin");
        EXPECT_EQ(cloud.domain_name, "Default");
        EXPECT_EQ(cloud.tenant_name, "proj");
        EXPECT_EQ(cloud.network_name, "net");
        EXPECT_EQ(cloud.network_uuid.to_string(), network);
        EXPECT_EQ(cloud.image_uuid.to_string(), i == 10 ? "11111111-2222-3333-4444-5555555555aa" : image) << i;
        EXPECT_EQ(cloud.password.expose(), "s3cret") << i;
        auto yaml = config::write_config_yaml(*c);
        ASSERT_TRUE(yaml.has_value());
        EXPECT_THAT(*yaml, HasSubstr("  provider_credentials:\n    provider: virtuozzo\n    auth_url: https://id.example:5000/v3\n"
                                     "    username: admin\n    domain_name: Default\n    tenant_name: proj\n    network_name: net\n"
                                     "    network_uuid: 0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b\n    image_uuid: 11111111-2222-3333-4444-5555555555"));
        EXPECT_THAT(*yaml, Not(HasSubstr("s3cret")));
        EXPECT_THAT(*yaml, Not(HasSubstr("password")));
        EXPECT_THAT(*yaml, Not(HasSubstr("from-the-file")));
    }
}

TEST(Provider, ReadingErrors) {
    const ErrorCase cases[] = {
        {"other letter case", with_provider("\n    provider: OpenStack\n" + cloud_keys()),
         "infrastructure.provider_credentials.provider: unknown variant `OpenStack`, expected `openstack` or `virtuozzo`"},
        {"index past the one variant", with_provider("\n    provider: 1\n" + cloud_keys()),
         "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {"tag a boolean", with_provider("\n    provider: true\n" + cloud_keys()),
         "invalid type: boolean `true`, expected variant identifier"},
        {"tag twice", with_provider("\n    provider: openstack\n" + cloud_keys() + "    provider: openstack\n"),
         "infrastructure.provider_credentials: duplicate field `provider`"},
        {"no tag", with_provider("\n" + cloud_keys()), "infrastructure.provider_credentials: missing field `provider`"},
        {"empty value", with_provider("\n"),
         "infrastructure.provider_credentials: invalid type: unit value, expected internally tagged enum Provider"},
        {"a text", with_provider(" openstack\n"), "invalid type: string \"openstack\", expected internally tagged enum Provider"},
        {"first missing key", with_provider("\n    provider: openstack\n    username: u\n"),
         "infrastructure.provider_credentials: missing field `auth_url`"},
        {"last key missing", with_provider("\n    provider: openstack\n" + cloud_keys().substr(0, cloud_keys().find("    image_uuid"))),
         "missing field `image_uuid`"},
        {"key twice", with_provider("\n    provider: openstack\n    username: a\n" + cloud_keys()), "duplicate field `username`"},
        {"35 characters", with_provider("\n    provider: openstack\n" + cloud_keys("11111111-2222-3333-4444-55555555555")),
         "infrastructure.provider_credentials.image_uuid: UUID parsing failed: "},
        {"prefix in upper case", with_provider("\n    provider: openstack\n" + cloud_keys("URN:UUID:11111111-2222-3333-4444-555555555555")),
         "UUID parsing failed: "},
        {"uuid of digits only", with_provider("\n    provider: openstack\n" + cloud_keys("11111111222233334444555555555555")),
         "invalid type: floating point"},
        {"uuid a number", with_provider("\n    provider: openstack\n" + cloud_keys("5")),
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"name a plain number", with_provider("\n    provider: openstack\n    network_name: 7\n" + cloud_keys().substr(cloud_keys().find("    network_uuid"))),
         "invalid type: integer `7`, expected a string"},
        {"sequence short", with_provider(" [openstack, a, b, c, d, e, " + std::string(network) + "]\n"),
         "invalid length 6, expected struct OpenStackConfig with 7 elements"},
        {"sequence long", with_provider(" [openstack, a, b, c, d, e, " + std::string(network) + ", " + image + ", x]\n"),
         "invalid length 8, expected 7 elements in sequence"},
        {"empty sequence", with_provider(" []\n"), "missing field `provider`"},
    };
    for (const auto& c : cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;

    const std::string cloud_json = R"("auth_url":"a","username":"u","domain_name":"d","tenant_name":"t","network_name":"n","network_uuid":")" +
                                   std::string(network) + R"(","image_uuid":")" + image + "\"";
    const ErrorCase json_cases[] = {
        {"tag a text of another case", R"({"type":"full_install","vm_config":{},"provider_credentials":{"provider":"Virtuozzo",)" + cloud_json + "}}",
         "unknown variant `Virtuozzo`, expected `openstack` or `virtuozzo`"},
        {"tag index 2", R"({"type":"full_install","vm_config":{},"provider_credentials":{"provider":2,)" + cloud_json + "}}",
         "invalid value: integer `2`, expected variant index 0 <= i < 1"},
        {"uuid a number", R"({"type":"full_install","vm_config":{},"provider_credentials":{"provider":0,"image_uuid":5,"auth_url":"a"}})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"negative count", R"({"type":"full_install","vm_config":{"master_count":-1},"provider_credentials":{"provider":0,)" + cloud_json + "}}",
         "invalid value: integer `-1`, expected usize"},
        {"provider null", R"({"type":"full_install","vm_config":{},"provider_credentials":null})",
         "invalid type: unit value, expected internally tagged enum Provider"},
    };
    for (const auto& c : json_cases) EXPECT_EQ(json_error(with_json("infrastructure", c.text)), c.message) << c.name;
}

TEST(Provider, PasswordComesFromTheEnvironmentAtEachReading) {
    const std::string text = with_provider("\n    provider: openstack\n" + cloud_keys());
    auto password_of = [&] {
        auto c = config::read_config_yaml(text);
        EXPECT_TRUE(c.has_value());
        return std::string(full_of(*c).provider_credentials.virtuozzo.password.expose());
    };
    {
        EnvGuard unset("VIRTUOZZO_PASSWORD", nullptr);
        EXPECT_EQ(password_of(), "");
    }
    {
        EnvGuard bad("VIRTUOZZO_PASSWORD", "ab\xff\xfe");
        EXPECT_EQ(password_of(), "");
        EXPECT_TRUE(config::openstack_password_from_env().empty());
    }
    {
        EnvGuard overlong("VIRTUOZZO_PASSWORD", "\xc0\xaf");
        EXPECT_EQ(password_of(), "");
    }
    {
        EnvGuard set("VIRTUOZZO_PASSWORD", "pässwörd");
        EXPECT_EQ(password_of(), "pässwörd");
    }
    {
        EnvGuard empty("VIRTUOZZO_PASSWORD", "");
        EXPECT_EQ(password_of(), "");
    }
}

TEST(Provider, DiagnosticTexts) {
    config::VMConfig vm;
    vm.vm_name_prefix = "a\"b\\c\n";
    EXPECT_EQ(config::debug_text(vm),
              R"(VMConfig { master_count: 3, worker_count: 2, master_flavor: "va-2-8", worker_flavor: "va-8-16", vm_name_prefix: "a\"b\\c\n" })");
    EXPECT_EQ(config::debug_text(vm, util::DebugLayout::multi_line),
              "VMConfig {\n    master_count: 3,\n    worker_count: 2,\n    master_flavor: \"va-2-8\",\n"
              "    worker_flavor: \"va-8-16\",\n    vm_name_prefix: \"a\\\"b\\\\c\\n\",\n}");

    config::OpenStackConfig cloud;
    cloud.auth_url = "https://id";
    cloud.username = "u\x01";
    cloud.password = util::SecretString("hunter2");
    cloud.network_uuid = util::Uuid::parse(network).value();
    cloud.image_uuid = util::Uuid::parse("11111111-2222-3333-4444-5555555555AA").value();
    const std::string one = config::debug_text(cloud);
    EXPECT_EQ(one, R"(OpenStackConfig { auth_url: "https://id", username: "u\u{1}", password: [REDACTED], domain_name: "", )"
                   R"(tenant_name: "", network_name: "", network_uuid: 0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b, )"
                   R"(image_uuid: 11111111-2222-3333-4444-5555555555aa })");
    cloud.password = util::SecretString();
    const std::string multi = config::debug_text(cloud, util::DebugLayout::multi_line);
    EXPECT_THAT(multi, HasSubstr("\n    password: [REDACTED],\n"));
    EXPECT_THAT(multi, Not(HasSubstr("hunter2")));
    EXPECT_THAT(one, Not(HasSubstr("hunter2")));

    const std::string outer = util::debug_struct(
        "VirtuozzoProvider", {{"vm_config", config::debug_text(vm, util::DebugLayout::multi_line)}}, util::DebugLayout::multi_line);
    EXPECT_THAT(outer, HasSubstr("VirtuozzoProvider {\n    vm_config: VMConfig {\n        master_count: 3,\n"));
    EXPECT_THAT(outer, HasSubstr("        vm_name_prefix: \"a\\\"b\\\\c\\n\",\n    },\n}"));
}
