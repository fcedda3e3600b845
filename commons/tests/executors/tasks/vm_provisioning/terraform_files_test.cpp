#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "executors/tasks/vm_provisioning/providers/virtuozzo/terraform_files.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tfvars_reader.h"

namespace cfg = installer_commons::config;
namespace tf = installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo;
using installer_commons::util::SecretString;
using installer_commons::util::Uuid;

namespace {

cfg::OpenStackConfig cloud(std::string_view password = "s3cret") {
    cfg::OpenStackConfig c;
    c.auth_url = "https://identity.example:5000/v3";
    c.username = "admin";
    c.password = SecretString(password);
    c.domain_name = "Default";
    c.tenant_name = "demo";
    c.network_name = "private";
    c.network_uuid = *Uuid::parse("5A1C7E3B-0D4F-4C8A-9B2E-6F1D3A5C7E9B");
    c.image_uuid = *Uuid::parse("00112233445566778899aabbccddeeff");
    return c;
}

cfg::VMConfig vms(std::string prefix = "k8s") {
    cfg::VMConfig vm;
    vm.master_count = 3;
    vm.worker_count = 2;
    vm.master_flavor = "va-2-8";
    vm.worker_flavor = "va-8-16";
    vm.vm_name_prefix = std::move(prefix);
    return vm;
}

}  // namespace

TEST(Tfvars, GoldenText) {
    const std::string expected =
        "openstack_auth_url = \"https://identity.example:5000/v3\"\n"
        "            openstack_username = \"admin\"\n"
        "            openstack_password = \"s3cret\"\n"
        "            openstack_domain   = \"Default\"\n"
        "            openstack_tenant   = \"demo\"\n"
        "            network_name       = \"private\"\n"
        "            network_uuid       = \"5a1c7e3b-0d4f-4c8a-9b2e-6f1d3a5c7e9b\"\n"
        "            image_uuid         = \"00112233-4455-6677-8899-aabbccddeeff\"\n"
        "            master_count       = 3\n"
        "            worker_count       = 2\n"
        "            master_flavor      = \"va-2-8\"\n"
        "            worker_flavor      = \"va-8-16\"\n"
        "            ssh_public_key     = \"ssh-ed25519 AAAA op@host\\nsecond line\"\n"
        "            keypair_name       = \"installer-keypair-k8s\"\n"
        "            vm_name_prefix     = \"k8s\"\n"
        "            ";
    EXPECT_EQ(tf::format_tfvars(cloud(), vms(), "ssh-ed25519 AAAA op@host\nsecond line"), expected);
}

// Values that would end their string, start a template or add a line of their own come out
// as one string each that reads back as the value itself.
TEST(Tfvars, HostileValuesStayOneString) {
    const std::string hostile = "a\"b\\c${x}%{if 1}d\ne = \"f\"\r\tg$${h}";
    auto settings = cloud(hostile);
    settings.username = hostile;
    const std::string text = tf::format_tfvars(settings, vms(hostile), "key \"with\" ${quote}");

    auto read = qv_test::read_tfvars(text);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    EXPECT_EQ(read->size(), 15u);
    EXPECT_EQ(read->at("openstack_password"), hostile);
    EXPECT_EQ(read->at("openstack_username"), hostile);
    EXPECT_EQ(read->at("vm_name_prefix"), hostile);
    EXPECT_EQ(read->at("keypair_name"), "installer-keypair-" + hostile);
    EXPECT_EQ(read->at("ssh_public_key"), "key \"with\" ${quote}");
    EXPECT_EQ(read->at("master_count"), "3");
    EXPECT_EQ(read->count("e"), 0u);
}

TEST(Tfvars, QuotedForms) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"${var.x}", "\"$${var.x}\""},
        {"%{ if true }", "\"%%{ if true }\""},
        {"$ and % alone, $x {y}", "\"$ and % alone, $x {y}\""},
        {"two\nlines", "\"two\\nlines\""},
        {std::string("nul\0bell\a", 9), "\"nul\\u0000bell\\u0007\""},
        {"ünïcode ✓", "\"ünïcode ✓\""},
    };
    for (const auto& [value, quoted] : rows) {
        SCOPED_TRACE(value);
        EXPECT_EQ(tf::hcl_quoted(value), quoted);
        auto read = qv_test::read_tfvars("k = " + quoted + "\n");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->at("k"), value);
    }
}

TEST(Tfvars, ReaderRefusesWhatTerraformWouldMisread) {
    // The reader of these tests is strict where Terraform would see something else.
    for (const char* text : {"k = \"${x}\"\n", "k = \"a\"b\"\n", "k = \"a\nb\"\n", "k = \"a\"\nk = \"b\"\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(qv_test::read_tfvars(text));
    }
}

TEST(PublicKeyText, PathsAndTrimming) {
    qv_test::TempDir home;
    qv_test::EnvGuard env;
    env.set("HOME", home.path.string());
    std::filesystem::create_directories(home.path / ".ssh");
    std::ofstream(home.path / ".ssh/id.pub") << "ssh-ed25519 AAAA op@host\n";
    std::ofstream(home.path / "two.pub") << "  first\nsecond\n\n";

    auto from_home = tf::read_public_key_text("~/.ssh/id.pub");
    ASSERT_TRUE(from_home) << from_home.error().message();
    EXPECT_EQ(*from_home, "ssh-ed25519 AAAA op@host");

    auto two = tf::read_public_key_text((home.path / "two.pub").string());
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, "first\nsecond");
    EXPECT_NE(tf::format_tfvars(cloud(), vms(), *two).find("ssh_public_key     = \"first\\nsecond\"\n"), std::string::npos);

    // "~" alone is the home folder (a directory, unreadable as a key); "~root/..." is not
    // expanded.
    auto bare = tf::read_public_key_text("~");
    ASSERT_FALSE(bare);
    EXPECT_TRUE(bare.error().message().starts_with("Failed to read SSH public key: ")) << bare.error().message();
    auto user_form = tf::read_public_key_text("~root/.ssh/id.pub");
    ASSERT_FALSE(user_form);
    EXPECT_EQ(user_form.error().message(), "SSH public key file not found: ~root/.ssh/id.pub");

    auto missing = tf::read_public_key_text("~/.ssh/none.pub");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "SSH public key file not found: " + (home.path / ".ssh/none.pub").string());
}
