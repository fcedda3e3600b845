/*
 * Reads one YAML configuration with its sections filled in, writes it as YAML and as JSON, and
 * reads both back to an equal value. The two passwords come from the environment, which the
 * fixture sets before a test body runs, and must not appear in the written texts. The last test
 * repeats the conversion in a separate program that inherits the same variables, and compares its
 * output with what the library writes in this process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/env_defaults.h"
#include "config/section_test_support.h"

using namespace installer_commons;
using namespace qv_config_test;
using ::testing::HasSubstr;
using ::testing::Not;

// posix_spawn takes the environment as an argument; handing it this one lets the child see the
// passwords set by the guards.
extern char** environ;

namespace {

// Differs from the password text inside the document, so a test can tell which source a reader
// used and can search an output for it.
const char* const cloud_password = "Cl0ud-Pa55-do-not-write";

const char* const registry_password = "Harb0r-Pa55-do-not-write";

// Every section present, with texts that would read as other kinds, line breaks, quotes and
// non-ASCII characters. (custom_values is given in key order: a JSON reading sorts it.)
const std::string full_yaml = R"(settings:
  name: '123'
  env: "prod: eu"
  custom_values: {a: ~, b: [1, x]}
  harbor:
    url: registry.example:5000
    username: 'true'
    password: from-the-file-never-read
  ssh:
    user: root
    public_key: {path: /keys/id.pub}
    private_key: {path: "/keys/id \"quoted\""}
    private_key_password: ''
  global:
    hostname: platform.example.com
install_steps: [vm, k8s, kubeconfig, bundle]
infrastructure:
  type: full_install
  vm_config:
    master_count: 5
    worker_count: 0
    master_flavor: 'true'
    worker_flavor: "line\nbreak"
    vm_name_prefix: ü-✓ #x
  provider_credentials:
    auth_url: 'https://id.example:5000/v3?a=b&c=#d'
    provider: openstack
    username: '~'
    password: from-the-file-never-read
    domain_name: '0x10'
    tenant_name: "  padded  "
    network_name: 'null'
    network_uuid: '{0B8A2F66-3C1D-4E5F-8A9B-0C1D2E3F4A5B}'
    image_uuid: urn:uuid:11111111-2222-3333-4444-555555555555
products:
  bundles_to_install:
    - 6F1C2C1E5B4A4D3C9E8F7A6B5C4D3E2F
    - 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
    - 6f1c2c1e-5b4a-4d3c-9e8f-7a6b5c4d3e2f
  values:
    z: {nested: [1, -2, 2.5, 'text', "", ~, false]}
    a: "multi\nline\n"
    '1': one
    e: -.inf
cert_manager:
  type: dns01
  provider: {route53: ~}
  email: "o'neil@example.com"
  credentials:
    secret-access-key: "s3cr3t: with colon"
    access-key-id: 'AKIA0123'
  resolver:
    rfc2136: [ns.example:53, "key\tname", hmac-sha512]
    route53: {region: eu-west-1, hostedZoneID: 'Z0001'}
platform_core:
  smtp_client:
    existingSecret: '007'
    host: 10.0.0.25
    port: 0x24b
    from: '"Ops" <ops@example.com>'
    username: 'false'
    password: "p@ss\nword"
    useSsl: True
  admin_user:
    username: 12345
    first_name: Zoë
    last_name: "O'Brien"
    email: admin@example.com
)";

// Runs the program with a form and an input path, and returns what it wrote to standard output.
// The outputs go to files next to the input, named with .out and .err added, so a caller can open
// the .err file afterwards. The status is the raw one from waitpid and needs WIFEXITED and
// WEXITSTATUS.
std::string run_tool(const std::string& form, const std::filesystem::path& input, int& status) {
    const auto out = input.string() + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto err = input.string() + ".err";
    // The child opens these files itself before the program starts; O_TRUNC keeps text of an
    // earlier run with the same input out of the result.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = QV_CONFIG_DOC_PROGRAM;
    std::string path = input.string();
    // argv wants writable char pointers and a closing null, hence the local copies of program and
    // path.
    char* argv[] = {program.data(), const_cast<char*>(form.c_str()), path.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number. A status of -1 does not satisfy WIFEXITED, so the
    // callers' checks fail instead of taking an empty text for a good run.
    if (rc != 0) {
        status = -1;
        return {};
    }
    // Reading before the child has ended could catch a half-written file.
    waitpid(pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The guards are members, so both passwords are in place before a test body runs and stay until
// its fixture is destroyed.
class FullDocument : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("qv-full-document-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto p = dir_ / name;
        // The stream is a temporary that ends with this statement, so the text is flushed and
        // closed before another process opens the path.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    EnvGuard password_{"VIRTUOZZO_PASSWORD", cloud_password};
    EnvGuard registry_password_{"INSTALLER_HARBOR_PASSWORD", registry_password};
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(FullDocument, RoundTripsThroughYamlAndJson) {
    auto c = config::read_config_yaml(full_yaml);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(c->infrastructure && c->products && c->cert_manager && c->platform_core);
    const auto& full = std::get<config::Infrastructure::FullInstall>(c->infrastructure->variant);
    // The document carries a password of its own here, yet the environment's value is the one that
    // counts.
    EXPECT_EQ(full.provider_credentials.virtuozzo.password.expose(), cloud_password);
    ASSERT_TRUE(c->settings.harbor && c->settings.ssh && c->settings.global && c->settings.custom_values);
    EXPECT_EQ(c->settings.harbor->password.expose(), registry_password);
    // In a plain YAML scalar a space followed by # starts a comment, so "ü-✓ #x" ends before the
    // space.
    EXPECT_EQ(full.vm_config.vm_name_prefix, "ü-✓");
    // Written as 0x24b in the document: 2*256 + 4*16 + 11 = 587.
    EXPECT_EQ(c->platform_core->smtp_client->port, 587);
    EXPECT_EQ(c->platform_core->admin_user->username, "12345");

    auto yaml = config::write_config_yaml(*c);
    ASSERT_TRUE(yaml.has_value());
    auto from_yaml = config::read_config_yaml(*yaml);
    ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().message() << "\n" << *yaml;
    EXPECT_EQ(*from_yaml, *c) << *yaml;
    // Equal values could still be written differently, so the second writing must also match the
    // first byte for byte.
    EXPECT_EQ(config::write_config_yaml(*from_yaml).value(), *yaml);

    auto json = config::write_config_json(*c);
    ASSERT_TRUE(json.has_value());
    auto from_json = read_json_text(*json);
    ASSERT_TRUE(from_json.has_value()) << from_json.error().message() << "\n" << *json;
    EXPECT_EQ(*from_json, *c) << *json;
    EXPECT_EQ(config::write_config_json(*from_json).value(), *json);

    // The top level and every section in declaration order.
    for (const auto* text : {&*yaml, &*json}) {
        // Each search starts one past the previous hit, so a key that stands only before its
        // predecessor is not found and the check fails.
        std::size_t next = 0;
        for (const char* key : {"settings", "install_steps", "infrastructure", "products", "cert_manager", "platform_core"}) {
            auto at = text->find(key, next);
            ASSERT_NE(at, std::string::npos) << key << " out of order in\n" << *text;
            next = at + 1;
        }
    }
    // The document says openstack, but the provider is written as virtuozzo and comes first in its
    // block.
    EXPECT_THAT(*yaml, HasSubstr("  provider_credentials:\n    provider: virtuozzo\n"));
    // Read under the alias smtp_client, written under the field's main name.
    EXPECT_THAT(*yaml, HasSubstr("  smtpClient:\n"));
    EXPECT_THAT(*yaml, Not(HasSubstr("smtp_client")));
}

TEST_F(FullDocument, NeitherEnvironmentPasswordIsWritten) {
    auto c = config::read_config_yaml(full_yaml).value();
    for (const std::string& text : {config::write_config_yaml(c).value(), config::write_config_json(c).value()}) {
        EXPECT_THAT(text, Not(HasSubstr(cloud_password)));
        EXPECT_THAT(text, Not(HasSubstr(registry_password)));
        EXPECT_THAT(text, Not(HasSubstr("from-the-file-never-read")));
        EXPECT_THAT(text, Not(HasSubstr("\"password\":\"Cl0ud")));
    }
    // A document read without the variable holds an empty password and still writes nothing.
    EnvGuard unset("VIRTUOZZO_PASSWORD", nullptr);
    // The document is written with the old value still in c but read with the variable unset, so
    // an empty password shows that the text did not carry it over.
    auto again = config::read_config_yaml(config::write_config_yaml(c).value()).value();
    EXPECT_TRUE(std::get<config::Infrastructure::FullInstall>(again.infrastructure->variant)
                    .provider_credentials.virtuozzo.password.empty());
}

// The status is checked before each output is compared, so a program that failed to start or
// crashed is reported as such and not as a text difference.
TEST_F(FullDocument, ThroughTheTestSupportProgram) {
    auto c = config::read_config_yaml(full_yaml).value();
    int status = 0;
    auto yaml_out = run_tool("yaml", write("config.yaml", full_yaml), status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(yaml_out, config::write_config_yaml(c).value());
    EXPECT_THAT(yaml_out, Not(HasSubstr(cloud_password)));
    EXPECT_THAT(yaml_out, Not(HasSubstr(registry_password)));

    auto json_out = run_tool("json", write("config.json", config::write_config_json(c).value()), status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The program ends its JSON with one line break that the library's text lacks; the reader
    // below accepts it.
    EXPECT_EQ(json_out, config::write_config_json(c).value() + "\n");
    EXPECT_THAT(json_out, Not(HasSubstr(cloud_password)));
    EXPECT_THAT(json_out, Not(HasSubstr(registry_password)));
    EXPECT_EQ(read_json_text(json_out).value(), c);

    // The misspelt key must give exit code 1, nothing on standard output and the reader's message
    // on standard error.
    auto bad = write("bad.yaml", with_yaml("infrastructure:\n  type: k8s_installation\n  kubernetes_cluster: {}\n"));
    EXPECT_EQ(run_tool("yaml", bad, status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // run_tool named this file; it exists until TearDown removes the directory.
    std::ifstream err(bad.string() + ".err");
    std::string message;
    std::getline(err, message);
    EXPECT_EQ(message, "infrastructure: missing field `kuberenetes_cluster` at line 5 column 3");
}
