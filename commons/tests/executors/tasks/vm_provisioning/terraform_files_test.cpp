/*
 * Checks the Terraform text the installer produces for Virtuozzo: the fixed main, variables and
 * outputs files, the generated variables file, and the public key text that goes into it. `cloud`
 * and `vms` supply a fixed configuration, which tests alter with difficult strings before handing
 * it to `format_tfvars`. The result is judged against exact text, through the strict `read_tfvars`
 * parser, and by a real terraform process when one is found. Where there is none, the comparisons
 * by text and parser still run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "executors/tasks/vm_provisioning/providers/virtuozzo/terraform_files.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tfvars_reader.h"
#include "util/child_process.h"

namespace cfg = installer_commons::config;
namespace tf = installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo;
using installer_commons::util::SecretString;
using installer_commons::util::Uuid;

namespace {

// The UUIDs go in as upper case with hyphens and as 32 bare digits; the tests expect both to come
// out in lower case with hyphens, so these spellings are part of what is checked. The password is
// a parameter because tests replace it with text that needs escaping.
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

// Collects one capture group from each match. Repeated captures collapse in the set, so a
// comparison with a single-element set says that no match captured anything else.
std::set<std::string> matches(std::string_view text, const std::regex& pattern, int group = 1) {
    std::set<std::string> out;
    const std::string copy(text);
    for (auto it = std::sregex_iterator(copy.begin(), copy.end(), pattern); it != std::sregex_iterator(); ++it)
        out.insert((*it)[group].str());
    return out;
}

// Debian ships no terraform; this machine may have one on PATH (or in /usr/local/bin).
std::optional<std::string> terraform_program() {
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path ? path : "") + ":/usr/local/bin";
    // Each pass takes the text up to the next colon, or to the end when `find` returns npos. With
    // "/a::/b" in front, the passes cover 0 to 2, then an empty piece at 3, then 4 to 6. The last
    // pass ends at `size()`, which moves `start` one past it and stops the loop.
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / "terraform";
        // An empty piece is passed over, because joined with the name it would give the relative
        // path "terraform" and so look in the current folder.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// terraform with a scratch home and no CLI configuration, in `folder`.
std::expected<installer_commons::util::ChildOutput, installer_commons::util::ChildError> run_terraform(
    const std::string& program, const std::filesystem::path& folder, std::vector<std::string> args,
    std::optional<std::string> input = std::nullopt) {
    installer_commons::util::ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.working_directory = folder;
    // HOME is the scratch folder and the CLI configuration reads as empty, so settings of the user
    // running the tests do not change the result. CHECKPOINT_DISABLE turns off terraform's check
    // for new releases, which would need the network.
    command.env = {{"HOME", folder.string()}, {"TF_CLI_CONFIG_FILE", "/dev/null"}, {"TF_IN_AUTOMATION", "1"},
                   {"CHECKPOINT_DISABLE", "1"}};
    if (input) command.input.emplace(*input);
    command.time_limit = std::chrono::minutes(5);
    return installer_commons::util::run_child(command);
}

}  // namespace

TEST(TerraformFiles, EveryMachineCarriesItsRoleAndEveryVariableIsDeclared) {
    // Each machine's role is an attribute of its own, set where the machine is declared ...
    EXPECT_EQ(matches(tf::main_tf, std::regex(R"re(masters = \{\s*for i in range\(var\.master_count\)[\s\S]*?role\s+= "(\w+)")re")),
              std::set<std::string>{"master"});
    // The lazy `[\s\S]*?` crosses line ends, which `.` would not, and stops at the first `role`
    // after the loop header. A greedy form would run on to the last role in the text and could
    // capture that of another block.
    EXPECT_EQ(matches(tf::main_tf, std::regex(R"re(workers = \{\s*for i in range\(var\.worker_count\)[\s\S]*?role\s+= "(\w+)")re")),
              std::set<std::string>{"worker"});
    // ... and the outputs sort the machines by it, never by their names.
    const std::string outputs(tf::outputs_tf);
    EXPECT_NE(outputs.find(R"(value       = [for key, vm in openstack_compute_instance_v2.vms : vm.access_ip_v4 if local.vms[key].role == "master"])"),
              std::string::npos);
    EXPECT_NE(outputs.find(R"(value       = [for key, vm in openstack_compute_instance_v2.vms : vm.access_ip_v4 if local.vms[key].role == "worker"])"),
              std::string::npos);
    EXPECT_NE(outputs.find("role = local.vms[key].role"), std::string::npos);
    for (const char* guess : {"regex", "strcontains", "substr", "startswith", "endswith", "vm.name =="})
        EXPECT_EQ(outputs.find(guess), std::string::npos) << guess;
    EXPECT_EQ(matches(outputs, std::regex(R"re(output "([a-z_]+)")re")), (std::set<std::string>{"all_vms", "master_ips", "worker_ips"}));

    // Every variable used is declared, and every assignment of the variables file too.
    const auto declared = matches(tf::variables_tf, std::regex(R"re(variable "([a-z_]+)")re"));
    const auto used = matches(tf::main_tf, std::regex(R"(var\.([a-z_]+))"));
    for (const auto& name : used) EXPECT_TRUE(declared.contains(name)) << name;
    auto assigned = qv_test::read_tfvars(tf::format_tfvars(cloud(), vms(), "ssh-ed25519 AAAA op@host"));
    ASSERT_TRUE(assigned) << assigned.error();
    for (const auto& [name, value] : *assigned) EXPECT_TRUE(declared.contains(name)) << name;
    EXPECT_EQ(declared.size(), 17u);  // the fifteen assigned and the two boot volume sizes

    // GTEST_SKIP leaves the test at once, so the checks that need no terraform have to stand above
    // this point.
    const auto terraform = terraform_program();
    if (!terraform) GTEST_SKIP() << "terraform is not on PATH: the check of terraform fmt did not run";
    qv_test::TempDir dir;
    for (const auto& [name, text] : {std::pair<const char*, std::string_view>{"main.tf", tf::main_tf},
                                     {"variables.tf", tf::variables_tf},
                                     {"outputs.tf", tf::outputs_tf}})
        std::ofstream(dir.path / name) << text;
    auto fmt = run_terraform(*terraform, dir.path, {"fmt", "-check", "-diff", "main.tf", "variables.tf", "outputs.tf"});
    ASSERT_TRUE(fmt.has_value()) << fmt.error().system_text;
    EXPECT_EQ(fmt->exit_code, 0) << fmt->stdout_bytes << fmt->stderr_bytes;
}

// The variables file as Terraform itself reads it: a folder with only the variable blocks needs
// no provider, and `terraform console` answers each value back.
TEST(Tfvars, HostileValuesRoundTripThroughTerraform) {
    const auto terraform = terraform_program();
    if (!terraform) GTEST_SKIP() << "terraform is not on PATH: the round trip through terraform did not run";
    const std::string hostile = "a\"b\\c${x}%{if 1}d\ne = \"f\"\r\tg$${h} \u00fcn\u00efcode \u2713";
    auto settings = cloud(hostile);
    settings.username = "user ${var.openstack_password}";
    auto machines = vms(hostile);
    const std::string public_key = "ssh-ed25519 AAAA \"quoted\" %{ endif }\nsecond line";
    qv_test::TempDir dir;
    std::ofstream(dir.path / "variables.tf") << tf::variables_tf;
    std::ofstream(dir.path / "terraform.tfvars") << tf::format_tfvars(settings, machines, public_key);

    const std::vector<std::string> names = {
        "openstack_auth_url", "openstack_username", "openstack_password", "openstack_domain", "openstack_tenant",
        "network_name",       "network_uuid",       "image_uuid",         "master_count",     "worker_count",
        "master_flavor",      "worker_flavor",      "ssh_public_key",     "keypair_name",     "vm_name_prefix"};
    // Builds one line such as `jsonencode({openstack_auth_url = var.openstack_auth_url, ... })`.
    // The password goes through `nonsensitive` because a sensitive part makes the whole encoded
    // text sensitive, and the console would then print a placeholder. The line end finishes the
    // expression.
    std::string expression = "jsonencode({";
    for (const auto& name : names)
        expression += name + " = " + (name == "openstack_password" ? "nonsensitive(var." + name + ")" : "var." + name) + ", ";
    expression += "})\n";
    auto console = run_terraform(*terraform, dir.path, {"console", "-var-file=terraform.tfvars"}, expression);
    ASSERT_TRUE(console.has_value()) << console.error().system_text;
    ASSERT_EQ(console->exit_code, 0) << console->stdout_bytes << console->stderr_bytes;
    // The console prints the JSON text as a quoted string.
    const auto quoted = nlohmann::json::parse(console->stdout_bytes, nullptr, false);
    // The outer parse is told not to throw, so output that is not JSON arrives here as a discarded
    // value and fails with the raw text shown. The second parse turns the string's contents, such
    // as {"master_count":3}, into the object.
    ASSERT_TRUE(quoted.is_string()) << console->stdout_bytes;
    const auto values = nlohmann::json::parse(quoted.get<std::string>());

    const std::map<std::string, nlohmann::json> expected = {
        {"openstack_auth_url", "https://identity.example:5000/v3"},
        {"openstack_username", "user ${var.openstack_password}"},
        {"openstack_password", hostile},
        {"openstack_domain", "Default"},
        {"openstack_tenant", "demo"},
        {"network_name", "private"},
        {"network_uuid", "5a1c7e3b-0d4f-4c8a-9b2e-6f1d3a5c7e9b"},
        {"image_uuid", "00112233-4455-6677-8899-aabbccddeeff"},
        {"master_count", 3},
        {"worker_count", 2},
        {"master_flavor", "va-2-8"},
        {"worker_flavor", "va-8-16"},
        {"ssh_public_key", public_key},
        {"keypair_name", "installer-keypair-" + hostile},
        {"vm_name_prefix", hostile},
    };
    // The size check catches surplus names; the loop catches missing ones, since `value` returns
    // null for an absent key and null equals none of the expected values.
    EXPECT_EQ(values.size(), expected.size()) << values.dump();
    for (const auto& [name, value] : expected) EXPECT_EQ(values.value(name, nlohmann::json()), value) << name;
}

TEST(Tfvars, GoldenText) {
    // The layout is pinned to the byte: the first assignment starts at the margin, the others are
    // indented by twelve spaces, and the text ends with twelve spaces and no line end. Counts
    // stand bare while strings are quoted, and the line end within the key becomes the two
    // characters `\n`, which keeps the assignment on one line.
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
    // Fifteen names and no `e` go together: if the line end in the value were written raw, the
    // text after it would read as an assignment `e = "f"`.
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
        // In order, the texts hold a live template, a quote that closes the string early, a raw
        // line end inside a string, and the same name assigned twice.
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

    // The message names the expanded path here, whereas for `~root/...` it repeats the text as
    // given.
    auto missing = tf::read_public_key_text("~/.ssh/none.pub");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "SSH public key file not found: " + (home.path / ".ssh/none.pub").string());
}
