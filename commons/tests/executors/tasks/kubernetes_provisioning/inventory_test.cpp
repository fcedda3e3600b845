// The cluster inventory: its exact text, and the values refused before anything is written.
#include "executors/tasks/kubernetes_provisioning/inventory.h"

#include <gtest/gtest.h>

namespace {

using namespace installer_commons;
using executors::tasks::kubernetes_provisioning::check_extra_var_value;
using executors::tasks::kubernetes_provisioning::check_inventory_values;
using executors::tasks::kubernetes_provisioning::write_inventory;

context::NodeCredentials node(std::string host, std::uint16_t port, std::string user) {
    return {std::move(host), port, std::move(user), context::PrivateKeyPath{"/keys/secret-key-file"}};
}

TEST(ClusterInventory, TwoMastersNoWorkersAndWorkerNumberingOfItsOwn) {
    context::ClusterCredentials masters_only{{node("10.0.0.1", 22, "ubuntu"), node("node-2.example", 2222, "admin")}, {}};
    const util::SecretString token("0123abcd");
    EXPECT_EQ(write_inventory(masters_only, "-o IdentityAgent=\"/tmp/a/agent.sock\"", token).expose(),
              "[all:vars]\n"
              "ansible_connection=ssh\n"
              "ansible_ssh_common_args='-o IdentityAgent=\"/tmp/a/agent.sock\"'\n"
              "rke2_token=0123abcd\n"
              "\n"
              "[masters]\n"
              "master-1 ansible_host=10.0.0.1 ansible_port=22 ansible_user=ubuntu\n"
              "master-2 ansible_host=node-2.example ansible_port=2222 ansible_user=admin\n"
              "\n"
              "[workers]\n");

    context::ClusterCredentials mixed{{node("10.0.0.1", 22, "ubuntu")},
                                      {node("10.0.0.5", 22, "ubuntu"), node("10.0.0.6", 65535, "root")}};
    const auto text = write_inventory(mixed, "x", token);
    EXPECT_TRUE(text.expose().ends_with("[masters]\n"
                                        "master-1 ansible_host=10.0.0.1 ansible_port=22 ansible_user=ubuntu\n"
                                        "\n"
                                        "[workers]\n"
                                        "worker-1 ansible_host=10.0.0.5 ansible_port=22 ansible_user=ubuntu\n"
                                        "worker-2 ansible_host=10.0.0.6 ansible_port=65535 ansible_user=root\n"))
        << text.expose();
    // Keys reach Ansible only through the agent.
    EXPECT_EQ(text.expose().find("secret-key-file"), std::string::npos);

    context::ClusterCredentials none;
    EXPECT_TRUE(write_inventory(none, "x", token).expose().ends_with("[masters]\n\n[workers]\n"));
}

TEST(ClusterInventory, RefusesValuesThatAnsibleWouldInterpret) {
    const struct {
        std::string value;
        std::string problem;
    } bad[] = {
        {"10.0.0.1 ansible_become_pass=x", "contains a blank"},
        {"a\tb", "contains a tab"},
        {"10.0.0.1\nrke2_token=evil", "contains a line break"},
        {"a\rb", "contains a line break"},
        {"a\x07" "b", "contains the control character 0x07"},
        {"a\x7f", "contains the control character 0x7f"},
        {"ansible_host=x", "contains the character '='"},
        {"host#comment", "contains the character '#'"},
        {"a;b", "contains the character ';'"},
        {"it's", "contains a quote"},
        {"say\"x\"", "contains a quote"},
        {"a`id`", "contains a quote"},
        {"a\\b", "contains a backslash"},
        {"{{ lookup('pipe', 'id') }}", "contains the template marker '{{'"},
        {"x{% if 1 %}", "contains the template marker '{%'"},
        {"x{#", "contains the template marker '{#'"},
        {"", "is empty"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.value);
        context::ClusterCredentials host_bad{{node("10.0.0.1", 22, "ubuntu"), node(row.value, 22, "ubuntu")}, {}};
        auto host = check_inventory_values(host_bad);
        ASSERT_FALSE(host.has_value());
        EXPECT_EQ(host.error().chain(),
                  "Cannot write the Ansible inventory: the hostname of control-plane node 2 (master-2) " + row.problem);

        context::ClusterCredentials user_bad{{node("10.0.0.1", 22, "ubuntu")}, {node("10.0.0.9", 22, row.value)}};
        auto user = check_inventory_values(user_bad);
        ASSERT_FALSE(user.has_value());
        EXPECT_EQ(user.error().chain(),
                  "Cannot write the Ansible inventory: the ssh_user of worker node 1 (worker-1) " + row.problem);

        if (row.value.empty()) {
            // An empty registry user name is anonymous access.
            EXPECT_TRUE(check_extra_var_value("registry user name", row.value).has_value());
            continue;
        }
        for (const std::string what : {"registry host", "registry user name"}) {
            auto extra = check_extra_var_value(what, row.value);
            ASSERT_FALSE(extra.has_value());
            EXPECT_EQ(extra.error().chain(),
                      "Cannot pass the registry settings to Ansible: the " + what + " " + row.problem);
        }
    }

    context::ClusterCredentials fine{{node("10.0.0.1", 22, "ubuntu"), node("node-2.example.com", 2222, "deploy_user")},
                                     {node("fd00::5", 22, "svc.user-1")}};
    EXPECT_TRUE(check_inventory_values(fine).has_value());
    // A '$' is an ordinary character in a registry robot account's name.
    EXPECT_TRUE(check_extra_var_value("registry user name", "robot$installer").has_value());
    EXPECT_TRUE(check_extra_var_value("registry host", "registry.example.com:5000").has_value());
}

}  // namespace
