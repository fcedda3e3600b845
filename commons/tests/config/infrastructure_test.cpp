/*
 * Pins down how the infrastructure section is read from YAML and JSON, which messages its errors
 * give, and how it is written. Small helpers wrap a fragment into a whole configuration, so each
 * case goes through the full reader and its messages carry real paths and positions. The type key
 * selects the variant and decides which other keys matter. Error tables come first, then the
 * shapes that must read to equal values, the forms that count as absent, and the exact written
 * text with its way back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/section_test_support.h"

using namespace installer_commons;
using namespace qv_config_test;
using config::Infrastructure;
using config::KubernetesProvisioningNodeConfig;
using ::testing::HasSubstr;

namespace {

// Provider credentials indented by four spaces, so that they can stand below a dash at two spaces
// as one element of a sequence. They are complete enough for the length error to be what that case
// reports.
const std::string provider_block =
    "    provider: openstack\n    auth_url: https://id.example:5000/v3\n    username: u\n    domain_name: d\n"
    "    tenant_name: t\n    network_name: net\n    network_uuid: 0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b\n"
    "    image_uuid: 11111111-2222-3333-4444-555555555555\n";

// The text is glued on right after the colon, so the argument must bring its own separator: " 5\n"
// for a value on the same line, or "\n    worker_nodes:\n" for a nested block.
std::string k8s(const std::string& cluster) {
    return with_yaml("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:" + cluster);
}

std::string nodes(const std::string& worker_items) { return k8s("\n    worker_nodes:\n" + worker_items); }

// Needs a configuration whose infrastructure is present, since the optional is dereferenced
// unchecked; std::get throws if it holds the other variant. The result refers into c and must not
// outlive it.
const Infrastructure::K8sInstallation& k8s_of(const config::Config& c) {
    return std::get<Infrastructure::K8sInstallation>(c.infrastructure->variant);
}

}  // namespace

// Messages are matched as substrings, so a case may give only the part it is about. Where a path
// or position is spelled out, it is part of the rule.
TEST(Infrastructure, YamlReadingErrors) {
    const ErrorCase cases[] = {
        {"misspelt key fixed", with_yaml("infrastructure:\n  type: k8s_installation\n  kubernetes_cluster: {}\n"),
         "infrastructure: missing field `kuberenetes_cluster` at line 5 column 3"},
        {"type a plain number", with_yaml("infrastructure:\n  type: 0\n  kuberenetes_cluster: {}\n"),
         "infrastructure.type: unknown variant `0`, expected `full_install` or `k8s_installation` at line 5 column 9"},
        {"type in other case", with_yaml("infrastructure:\n  type: K8s_Installation\n"),
         "unknown variant `K8s_Installation`, expected `full_install` or `k8s_installation`"},
        {"type twice", with_yaml("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster: {}\n  type: k8s_installation\n"),
         "infrastructure: duplicate field `type` at line 7 column 3"},
        {"no type", with_yaml("infrastructure:\n  kuberenetes_cluster: {}\n"), "infrastructure: missing field `type`"},
        {"empty mapping", with_yaml("infrastructure: {}\n"), "infrastructure: missing field `type`"},
        {"a text", with_yaml("infrastructure: k8s_installation\n"),
         "infrastructure: invalid type: string \"k8s_installation\", expected internally tagged enum Infrastructure"},
        {"quoted null", with_yaml("infrastructure: 'null'\n"),
         "invalid type: string \"null\", expected internally tagged enum Infrastructure"},
        {"a number", with_yaml("infrastructure: 5\n"), "invalid type: integer `5`, expected internally tagged enum Infrastructure"},
        {"a boolean", with_yaml("infrastructure: true\n"), "invalid type: boolean `true`, expected internally tagged enum Infrastructure"},
        {"yaml tag as variant", with_yaml("infrastructure: !k8s_installation\n  kuberenetes_cluster: {}\n"),
         "infrastructure: invalid type: enum, expected internally tagged enum Infrastructure"},
        {"local tag inside", with_yaml("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:\n    worker_nodes: !list []\n"),
         "infrastructure.kuberenetes_cluster.worker_nodes: untagged and internally tagged enums do not support enum input"},
        // A key is named by the path of its mapping, with its own position.
        {"local tag on a key", nodes("      - hostname: a\n      - !k hostname: b\n"),
         "infrastructure.kuberenetes_cluster.worker_nodes[1]: untagged and internally tagged enums do not support enum input at line 9 column 9"},
        {"local tag inside a key", nodes("      - ? [x, !t y]\n        : b\n"),
         "infrastructure.kuberenetes_cluster.worker_nodes[0][1]: untagged and internally tagged enums do not support enum input at line 8 column 15"},
        {"full install without both", with_yaml("infrastructure:\n  type: full_install\n"), "missing field `vm_config`"},
        {"full install without provider", with_yaml("infrastructure:\n  type: full_install\n  vm_config: {}\n"),
         "missing field `provider_credentials`"},
        {"empty cluster", k8s("\n"), "infrastructure.kuberenetes_cluster: invalid type: unit value, expected struct KubernetesClusterConfig"},
        {"cluster a number", k8s(" 5\n"), "invalid type: integer `5`, expected struct KubernetesClusterConfig"},
        {"empty worker list", k8s("\n    worker_nodes:\n"),
         "infrastructure.kuberenetes_cluster.worker_nodes: invalid type: unit value, expected a sequence"},
        {"cluster sequence too long", k8s(" [[], [], []]\n"), "invalid length 3, expected 2 elements in sequence"},
        {"node without hostname", nodes("      - ssh_port: 22\n"),
         "infrastructure.kuberenetes_cluster.worker_nodes[0]: missing field `hostname`"},
        {"node an empty sequence", nodes("      - []\n"),
         "invalid length 0, expected struct KubernetesProvisioningNodeConfig with 4 elements"},
        {"node sequence too long", nodes("      - [h, 22, u, a, x]\n"), "invalid length 5, expected 4 elements in sequence"},
        {"node a text", nodes("      - h\n"), "invalid type: string \"h\", expected struct KubernetesProvisioningNodeConfig"},
        {"node null", nodes("      - ~\n"), "invalid type: unit value, expected struct KubernetesProvisioningNodeConfig"},
        {"hostname twice", nodes("      - {hostname: a, hostname: b}\n"), "duplicate field `hostname`"},
        {"hostname null", nodes("      - hostname: ~\n"), "worker_nodes[0].hostname: invalid type: unit value, expected a string"},
        {"hostname a boolean", nodes("      - hostname: true\n"), "invalid type: boolean `true`, expected a string"},
        {"user a plain number", nodes("      - {hostname: h, ssh_user: 1000}\n"),
         "worker_nodes[0].ssh_user: invalid type: integer `1000`, expected a string"},
        {"port 65536", nodes("      - {hostname: h, ssh_port: 65536}\n"),
         "worker_nodes[0].ssh_port: invalid value: integer `65536`, expected u16 at line 8 column 33"},
        {"port -1", nodes("      - {hostname: h, ssh_port: -1}\n"), "invalid value: integer `-1`, expected u16"},
        {"port quoted", nodes("      - {hostname: h, ssh_port: '22'}\n"), "invalid type: string \"22\", expected u16"},
        {"port with leading zero", nodes("      - {hostname: h, ssh_port: 022}\n"), "invalid type: string \"022\", expected u16"},
        {"port a fraction", nodes("      - {hostname: h, ssh_port: 22.5}\n"), "invalid type: floating point `22.5`, expected u16"},
        {"sequence without tag", with_yaml("infrastructure: []\n"), "infrastructure: missing field `type`"},
        {"sequence k8s short", with_yaml("infrastructure: [k8s_installation]\n"),
         "invalid length 0, expected struct variant Infrastructure::K8sInstallation with 1 element"},
        {"sequence k8s long", with_yaml("infrastructure: [k8s_installation, {}, {}]\n"),
         "invalid length 2, expected 1 element in sequence"},
        {"sequence full short", with_yaml("infrastructure: [full_install, {}]\n"),
         "invalid length 1, expected struct variant Infrastructure::FullInstall with 2 elements"},
        {"sequence full long", with_yaml("infrastructure:\n  - full_install\n  - {}\n  -\n" + provider_block + "  - extra\n"),
         "invalid length 3, expected 2 elements in sequence"},
    };
    // yaml_error yields "<read fine>" for an input without an error, so a case that is wrongly
    // accepted fails here too. EXPECT lets the remaining cases run.
    for (const auto& c : cases) EXPECT_THAT(yaml_error(c.text), HasSubstr(c.message)) << c.name;
}

// JSON messages carry neither path nor position, so they are compared whole.
TEST(Infrastructure, JsonReadingErrors) {
    // The rules are close to the YAML ones but not equal: a numeric type is an unknown variant `0`
    // in YAML, while here it is an integer where a variant identifier was expected. The type may
    // also come after the other keys, as in the misspelt key case, which still gets as far as the
    // missing cluster field. Arrays follow the same count as in YAML, without the type:
    // ["k8s_installation",{},{}] has length 2.
    const ErrorCase cases[] = {
        {"a text", with_json("infrastructure", R"("k8s_installation")"),
         "invalid type: string \"k8s_installation\", expected internally tagged enum Infrastructure"},
        {"type a number", with_json("infrastructure", R"({"type":0,"kuberenetes_cluster":{}})"),
         "invalid type: integer `0`, expected variant identifier"},
        {"misspelt key", with_json("infrastructure", R"({"kubernetes_cluster":{},"type":"k8s_installation"})"),
         "missing field `kuberenetes_cluster`"},
        {"array", with_json("infrastructure", "[]"), "missing field `type`"},
        {"array long", with_json("infrastructure", R"(["k8s_installation",{},{}])"), "invalid length 2, expected 1 element in sequence"},
        {"port -1", with_json("infrastructure", R"(["k8s_installation",{"worker_nodes":[{"hostname":"h","ssh_port":-1}]}])"),
         "invalid value: integer `-1`, expected u16"},
        {"port 65536", with_json("infrastructure", R"({"type":"k8s_installation","kuberenetes_cluster":{"worker_nodes":[{"hostname":"h","ssh_port":65536}]}})"),
         "invalid value: integer `65536`, expected u16"},
        {"port a text", with_json("infrastructure", R"({"type":"k8s_installation","kuberenetes_cluster":{"worker_nodes":[{"hostname":"h","ssh_port":"22"}]}})"),
         "invalid type: string \"22\", expected u16"},
        {"node array empty", with_json("infrastructure", R"({"type":"k8s_installation","kuberenetes_cluster":{"worker_nodes":[[]]}})"),
         "invalid length 0, expected struct KubernetesProvisioningNodeConfig with 4 elements"},
        {"worker list null", with_json("infrastructure", R"({"type":"k8s_installation","kuberenetes_cluster":{"worker_nodes":null}})"),
         "invalid type: unit value, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.name;
}

// All inputs describe one control plane node and one worker, and must give equal values whatever
// their notation.
TEST(Infrastructure, AcceptedShapesReadTheSame) {
    // The user is quoted because a plain 1000 is an integer and is refused for this field.
    const std::string cluster = "{control_plane_nodes: [{hostname: cp1, ssh_port: 2222}], worker_nodes: [{hostname: 10.0.0.5, ssh_user: '1000'}]}";
    // In order: type first, type last, unknown keys and keys of the other variant skipped whatever
    // they hold, the section as a sequence, everything down to the nodes as sequences, and an
    // anchor with its alias. In the nested sequences 0x8ae is 8*256 + 10*16 + 14 = 2222, and ~
    // leaves the worker's port unset. The last form shows that +2222 is an integer and that !!str
    // turns a plain 1000 into text.
    const std::string same[] = {
        with_yaml("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster: " + cluster + "\n"),
        with_yaml("infrastructure:\n  kuberenetes_cluster: " + cluster + "\n  type: k8s_installation\n"),
        with_yaml("infrastructure:\n  kuberenetes_cluster: " + cluster + "\n  kubernetes_cluster: 5\n  vm_config: x\n  type: k8s_installation\n"),
        with_yaml("infrastructure: [k8s_installation, " + cluster + "]\n"),
        with_yaml("infrastructure: [k8s_installation, [[[cp1, 0x8ae]], [[10.0.0.5, ~, '1000']]]]\n"),
        with_yaml("n: &node {hostname: cp1, ssh_port: +2222}\ninfrastructure:\n  type: !!str k8s_installation\n"
                  "  kuberenetes_cluster:\n    control_plane_nodes: [*node]\n    worker_nodes: [{hostname: 10.0.0.5, ssh_user: !!str 1000}]\n"),
    };
    // Field order is hostname, port, user, authentication, the same as in the sequence form of a
    // node. An optional field left out stays nullopt; no default port is filled in while reading.
    KubernetesProvisioningNodeConfig cp{"cp1", 2222, std::nullopt, std::nullopt};
    KubernetesProvisioningNodeConfig worker{"10.0.0.5", std::nullopt, "1000", std::nullopt};
    for (const auto& text : same) {
        auto c = config::read_config_yaml(text);
        // ASSERT ends the test at the first refused input, because the lines below dereference the
        // result.
        ASSERT_TRUE(c.has_value()) << text << ": " << c.error().message();
        ASSERT_TRUE(c->infrastructure.has_value());
        const auto& cl = k8s_of(*c).kuberenetes_cluster;
        // Comparing with a one-element vector checks the number of nodes as well as their content.
        EXPECT_EQ(cl.control_plane_nodes, std::vector{cp}) << text;
        EXPECT_EQ(cl.worker_nodes, std::vector{worker}) << text;
    }
    // The same nodes in JSON. The first array stops after two of four elements, which works
    // because the remaining fields are optional; an empty one fails for want of a hostname. The
    // worker is an object in another key order, with an unknown key that is skipped.
    auto j = read_json_text(with_json("infrastructure", R"(["k8s_installation",[[["cp1",2222]],[{"ssh_user":"1000","hostname":"10.0.0.5","type":"x"}]]])"));
    ASSERT_TRUE(j.has_value()) << j.error().message();
    EXPECT_EQ(k8s_of(*j).kuberenetes_cluster.control_plane_nodes, std::vector{cp});
    EXPECT_EQ(k8s_of(*j).kuberenetes_cluster.worker_nodes, std::vector{worker});
}

// A null section reads without error and leaves the optional empty, unlike {} which is a mapping
// and fails for its missing type.
TEST(Infrastructure, AbsentForms) {
    // These are plain scalars; a quoted 'null' is a text and belongs to the errors above.
    for (const char* value : {"~", "", "null"}) {
        auto c = config::read_config_yaml(with_yaml(std::string("infrastructure: ") + value + "\n"));
        ASSERT_TRUE(c.has_value()) << value;
        EXPECT_FALSE(c->infrastructure.has_value());
    }
    auto j = read_json_text(with_json("infrastructure", "null"));
    ASSERT_TRUE(j.has_value());
    EXPECT_FALSE(j->infrastructure.has_value());
}

TEST(Infrastructure, WrittenForm) {
    // An empty cluster is valid, since both node lists may be left out and are then empty.
    auto c = config::read_config_yaml(k8s(" {}\n"));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto yaml = config::write_config_yaml(*c);
    ASSERT_TRUE(yaml.has_value());
    // Empty lists are written as [] and not dropped. The products line behind them shows that
    // nothing else follows in this section and that an absent section is written as null.
    EXPECT_THAT(*yaml, HasSubstr("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:\n"
                                 "    control_plane_nodes: []\n    worker_nodes: []\nproducts: null\n"));

    // The input differs from the written form on purpose: the cluster comes before the type,
    // vm_config belongs to the other variant, and the second node is a sequence. None of this may
    // show in the output. 0x16 is 22.
    c = config::read_config_yaml(
        with_yaml("infrastructure:\n  kuberenetes_cluster:\n    worker_nodes:\n      - hostname: 'true'\n"
                  "      - [w2, 0x16, '0', \"line\\n\"]\n  vm_config: {}\n  type: k8s_installation\n"));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    yaml = config::write_config_yaml(*c);
    ASSERT_TRUE(yaml.has_value());
    // Texts that would read as another kind are quoted, so 'true' and '0' stay texts. Optional
    // fields without a value are written as null. A text ending in one line break becomes a |
    // block, which keeps that break when read.
    EXPECT_THAT(*yaml, HasSubstr("infrastructure:\n  type: k8s_installation\n  kuberenetes_cluster:\n"
                                 "    control_plane_nodes: []\n    worker_nodes:\n"
                                 "    - hostname: 'true'\n      ssh_port: null\n      ssh_user: null\n      authentication: null\n"
                                 "    - hostname: w2\n      ssh_port: 22\n      ssh_user: '0'\n      authentication: |\n        line\n"
                                 "products: null\n"));
    // The forms chosen for writing must lead back to an equal value, or saving a configuration
    // would change it.
    EXPECT_EQ(config::read_config_yaml(*yaml).value(), *c);
    auto json = config::write_config_json(*c);
    ASSERT_TRUE(json.has_value());
    // JSON needs no such quoting rules: texts stand in quotes, the port does not, and the line
    // break is escaped.
    EXPECT_THAT(*json, HasSubstr(R"("infrastructure":{"type":"k8s_installation","kuberenetes_cluster":{"control_plane_nodes":[],)"
                                 R"("worker_nodes":[{"hostname":"true","ssh_port":null,"ssh_user":null,"authentication":null},)"
                                 R"({"hostname":"w2","ssh_port":22,"ssh_user":"0","authentication":"line\n"}]}})"));
    // Reading the JSON back must give the value that came from YAML, so both formats hold the same
    // information.
    EXPECT_EQ(read_json_text(*json).value(), *c);
}
