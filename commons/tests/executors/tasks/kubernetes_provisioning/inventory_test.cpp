// The cluster inventory: its exact text, and the values refused before anything is written.
#include "executors/tasks/kubernetes_provisioning/inventory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "support/temp_dir.h"
#include "util/child_process.h"

namespace {

using namespace installer_commons;
using executors::tasks::kubernetes_provisioning::check_extra_var_value;
using executors::tasks::kubernetes_provisioning::check_inventory_values;
using executors::tasks::kubernetes_provisioning::check_node_access;
using executors::tasks::kubernetes_provisioning::write_inventory;

// Every node gets this key path; its distinctive file name lets a test search the inventory text
// for it.
context::NodeCredentials node(std::string host, std::uint16_t port, std::string user) {
    return {std::move(host), port, std::move(user), context::PrivateKeyPath{"/keys/secret-key-file"}};
}

// What Debian's ansible-inventory reads from the inventory text: its --list answer, or a text
// (not an object) naming what went wrong.
nlohmann::json ansible_inventory_list(const util::SecretString& inventory) {
    qv_test::TempDir dir;
    // The streams here are temporaries that close at the end of their statement, so the files are
    // complete before the child starts.
    std::ofstream(dir.path / "hosts.ini") << inventory.expose();
    // ANSIBLE_CONFIG names this empty file, which keeps a configuration of the machine or the user
    // from changing the answer.
    std::ofstream(dir.path / "ansible.cfg") << "";
    util::ChildCommand list;
    list.program = "/usr/bin/ansible-inventory";
    list.args = {"-i", (dir.path / "hosts.ini").string(), "--list"};
    list.env = {{"ANSIBLE_CONFIG", (dir.path / "ansible.cfg").string()},
                {"ANSIBLE_LOCAL_TEMP", (dir.path / "tmp").string()},
                {"HOME", dir.path.string()},
                {"LC_ALL", "C.UTF-8"}};
    list.time_limit = std::chrono::minutes(5);
    auto run = util::run_child(list);
    // Both failures become JSON strings, so a caller's is_object() check fails and prints the
    // reason.
    if (!run) return "ansible-inventory did not run";
    if (run->exit_code != 0) return "ansible-inventory failed: " + run->stderr_bytes;
    return nlohmann::json::parse(run->stdout_bytes);
}

// Compares the text byte for byte, because quoting decides what Ansible reads. Both group headers
// are written even when a group is empty.
TEST(ClusterInventory, TwoMastersNoWorkersAndWorkerNumberingOfItsOwn) {
    context::ClusterCredentials masters_only{{node("10.0.0.1", 22, "ubuntu"), node("node-2.example", 2222, "admin")}, {}};
    const util::SecretString token("0123abcd");
    // Host-line values are quoted twice: Ansible's line splitting removes the single quotes, and
    // the double-quoted rest is then a Python string literal. The token under [all:vars] needs
    // only the double quotes, since such a line is not split into words.
    EXPECT_EQ(write_inventory(masters_only, "-o IdentityAgent=\"/tmp/a/agent.sock\"", token).expose(),
              "[all:vars]\n"
              "ansible_connection=ssh\n"
              "ansible_ssh_common_args='-o IdentityAgent=\"/tmp/a/agent.sock\"'\n"
              "rke2_token=\"0123abcd\"\n"
              "\n"
              "[masters]\n"
              "master-1 ansible_host='\"10.0.0.1\"' ansible_port=22 ansible_user='\"ubuntu\"'\n"
              "master-2 ansible_host='\"node-2.example\"' ansible_port=2222 ansible_user='\"admin\"'\n"
              "\n"
              "[workers]\n");

    // The first worker is the second machine overall but still worker-1; 65535 is the highest port
    // the type can hold.
    context::ClusterCredentials mixed{{node("10.0.0.1", 22, "ubuntu")},
                                      {node("10.0.0.5", 22, "ubuntu"), node("10.0.0.6", 65535, "root")}};
    // The common options do not matter here, as only the end of the text is compared.
    const auto text = write_inventory(mixed, "x", token);
    // ends_with also shows that nothing follows the last worker.
    EXPECT_TRUE(text.expose().ends_with("[masters]\n"
                                        "master-1 ansible_host='\"10.0.0.1\"' ansible_port=22 ansible_user='\"ubuntu\"'\n"
                                        "\n"
                                        "[workers]\n"
                                        "worker-1 ansible_host='\"10.0.0.5\"' ansible_port=22 ansible_user='\"ubuntu\"'\n"
                                        "worker-2 ansible_host='\"10.0.0.6\"' ansible_port=65535 ansible_user='\"root\"'\n"))
        << text.expose();
    // Keys reach Ansible only through the agent.
    EXPECT_EQ(text.expose().find("secret-key-file"), std::string::npos);

    context::ClusterCredentials none;
    EXPECT_TRUE(write_inventory(none, "x", token).expose().ends_with("[masters]\n\n[workers]\n"));

    // A host with options of its own repeats the common ones before them; the others have none.
    const auto own = [](const context::NodeCredentials& n) {
        // An empty answer means no options of its own, and that host line then carries no
        // ansible_ssh_common_args.
        return n.hostname == "10.0.0.5" ? std::string("-o IdentitiesOnly=yes -o IdentityFile=\"/run/node-key-1.pub\"")
                                        : std::string();
    };
    // In Ansible a host's variable replaces the group's instead of adding to it, so "-o A=1" has
    // to be repeated on worker-1's line. The double quotes around the key path are escaped because
    // the whole value is itself a double-quoted literal.
    EXPECT_TRUE(write_inventory(mixed, "-o A=1", token, own)
                    .expose()
                    .ends_with("[workers]\n"
                               "worker-1 ansible_host='\"10.0.0.5\"' ansible_port=22 ansible_user='\"ubuntu\"' "
                               "ansible_ssh_common_args='\"-o A=1 -o IdentitiesOnly=yes -o "
                               "IdentityFile=\\\"/run/node-key-1.pub\\\"\"'\n"
                               "worker-2 ansible_host='\"10.0.0.6\"' ansible_port=65535 ansible_user='\"root\"'\n"));
}

// Each value is tried as a hostname, as an ssh_user and as a registry setting; the problem text is
// the same, and only the words before it change.
TEST(ClusterInventory, RefusesValuesThatAnsibleWouldInterpret) {
    const struct {
        std::string value;
        std::string problem;
    } bad[] = {
        {"10.0.0.1 ansible_become_pass=x", "contains a blank"},
        {"a\tb", "contains a tab"},
        {"10.0.0.1\nrke2_token=evil", "contains a line break"},
        {"a\rb", "contains a line break"},
        // Ansible's inventory reader splits lines at every Unicode line boundary.
        {"10.0.0.1\u2028evil", "contains a line break"},
        {"10.0.0.1\u2029evil", "contains a line break"},
        {"10.0.0.1\u0085evil", "contains a line break"},
        {"a\u0090b", "contains the control character U+0090"},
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
        // The bad host comes second, so the message must give both its position and its inventory
        // name, master-2.
        context::ClusterCredentials host_bad{{node("10.0.0.1", 22, "ubuntu"), node(row.value, 22, "ubuntu")}, {}};
        auto host = check_inventory_values(host_bad);
        ASSERT_FALSE(host.has_value());
        EXPECT_EQ(host.error().chain(),
                  "Cannot write the Ansible inventory: the hostname of control-plane node 2 (master-2) " + row.problem);

        // A bad user in the worker list is worker node 1, however many masters come before it.
        context::ClusterCredentials user_bad{{node("10.0.0.1", 22, "ubuntu")}, {node("10.0.0.9", 22, row.value)}};
        auto user = check_inventory_values(user_bad);
        ASSERT_FALSE(user.has_value());
        EXPECT_EQ(user.error().chain(),
                  "Cannot write the Ansible inventory: the ssh_user of worker node 1 (worker-1) " + row.problem);

        // The empty value is refused as a hostname and ssh_user above, but not as a registry user
        // name, so the loop below must be skipped.
        if (row.value.empty()) {
            // An empty registry user name is anonymous access.
            EXPECT_TRUE(check_extra_var_value("registry user name", row.value).has_value());
            continue;
        }
        // The description passed in appears unchanged in the message.
        for (const std::string what : {"registry host", "registry user name"}) {
            auto extra = check_extra_var_value(what, row.value);
            ASSERT_FALSE(extra.has_value());
            EXPECT_EQ(extra.error().chain(),
                      "Cannot pass the registry settings to Ansible: the " + what + " " + row.problem);
        }
    }

    // Dots, dashes, underscores and the colons of a bare IPv6 address are ordinary characters to
    // the check.
    context::ClusterCredentials fine{{node("10.0.0.1", 22, "ubuntu"), node("node-2.example.com", 2222, "deploy_user")},
                                     {node("fd00::5", 22, "svc.user-1")}};
    EXPECT_TRUE(check_inventory_values(fine).has_value());
    // A '$' is an ordinary character in a registry robot account's name.
    EXPECT_TRUE(check_extra_var_value("registry user name", "robot$installer").has_value());
    // A registry host may carry a port.
    EXPECT_TRUE(check_extra_var_value("registry host", "registry.example.com:5000").has_value());
}

// Debian's ansible-inventory reads the written file: whatever the check lets through comes back
// as the one host and the values it was written as, and nothing else.
TEST(ClusterInventory, WhatPassesTheCheckIsReadByAnsibleAsWritten) {
    // Some of these are meant to be refused; the test does not say which, only that those accepted
    // survive the reading. The literals are split after \x0b and \x1e because the e of the next
    // word is a hex digit.
    const std::vector<std::string> candidates = {
        "10.0.0.1",        "node-2.example", "fd00::5",        "10.0.0.1\u2028evil", "10.0.0.1\u2029evil",
        "10.0.0.1\u0085evil", "a\x0b" "evil",   "a\x1e" "evil",   "n\u00e9ud",          "user\u2028evil",
    };
    context::ClusterCredentials accepted;
    for (const auto& value : candidates) {
        // Each value is tried alone, once as host and once as user, with an ordinary value in the
        // other field.
        for (const bool as_user : {false, true}) {
            context::NodeCredentials candidate = as_user ? node("10.0.0.9", 22, value) : node(value, 22, "ubuntu");
            // The braces copy the candidate into the credentials being checked, so it is still
            // whole when it is moved into the accepted list.
            if (check_inventory_values({{candidate}, {}}).has_value())
                accepted.control_plane_nodes.push_back(std::move(candidate));
        }
    }
    // Without an accepted value the comparisons below would pass without testing anything.
    ASSERT_FALSE(accepted.control_plane_nodes.empty());

    const auto listed = ansible_inventory_list(write_inventory(accepted, "-o BatchMode=yes", util::SecretString("t")));
    ASSERT_TRUE(listed.is_object()) << listed;

    std::vector<std::string> expected_hosts;
    // Inventory names count from 1 in list order, so accepted node i (from 0) is read back as
    // master-(i+1).
    for (std::size_t i = 1; i <= accepted.control_plane_nodes.size(); ++i) expected_hosts.push_back("master-" + std::to_string(i));
    EXPECT_EQ(listed["masters"]["hosts"].get<std::vector<std::string>>(), expected_hosts) << listed;
    // A value that broke out of its line and formed another host would raise this count.
    EXPECT_EQ(listed["_meta"]["hostvars"].size(), expected_hosts.size()) << listed;
    for (std::size_t i = 0; i < accepted.control_plane_nodes.size(); ++i) {
        const auto& written = accepted.control_plane_nodes[i];
        const auto& vars = listed["_meta"]["hostvars"][expected_hosts[i]];
        // A missing variable yields the empty default, which differs from the written value.
        EXPECT_EQ(vars.value("ansible_host", ""), written.hostname);
        EXPECT_EQ(vars.value("ansible_user", ""), written.ssh_user);
        EXPECT_EQ(vars.value("ansible_port", 0), 22);
    }
}

// Ansible reads host-line values as Python literals: each value that passes the checks comes
// back from Debian's ansible-inventory as exactly the text given (an IPv6 machine's address
// without its brackets), never as null, a number, a list or a boolean, nor stripped.
TEST(ClusterInventory, AnsibleReadsEveryHostLineValueBackAsTheTextGiven) {
    // Read as Python literals, many of these would change: None to null, 0x10 to 16, 0b101 to 5,
    // (1,2) to a tuple, and a lone no-break space could be stripped. ansible_host is filled only
    // where brackets go: "[FD00:0::10]" comes back as "FD00:0::10", its case and zero group kept.
    const struct {
        std::string host, user, own_args;
        std::string ansible_host;  // empty: the host as given
    } rows[] = {
        {"None", "None", "", ""},
        {"0x10", "0x1f", "", ""},
        {"1e5", "1e3", "", ""},
        {"True", "0o17", "", ""},
        {"123", "(1,2)", "", ""},
        {"inf", "[1]", "", ""},
        {"0b101", "\u00a0", "", ""},
        {"1j", "True", "", ""},
        {"node-2.example", "123", "", ""},
        {"10.0.0.1", "{1:2}", "", ""},
        {"10.0.0.2", "1,2", "", ""},
        {"10.0.0.3", "-1", "", ""},
        {"10.0.0.4", "a\u00a0b", "", ""},
        {"10.0.0.5", "n\u00e9ud", "", ""},
        {"10.0.0.6", "robot$x", "", ""},
        {"[fd00::10]", "ubuntu", "", "fd00::10"},
        {"[FD00:0::10]", "ubuntu", "", "FD00:0::10"},
        {"[fe80::1%2]", "ubuntu", "", "fe80::1%2"},
        {"fd00::5", "ubuntu", "", ""},
        {"10.0.0.7", "ubuntu", "-o IdentitiesOnly=yes -o IdentityFile=\"/run/node key-1.pub\"", ""},
        {"10.0.0.8", "ubuntu", "-o IdentityFile=\"/run/it's\\a#b;c.pub\"", ""},
    };
    // Contains double quotes, so the escaping is exercised when these options are repeated on a
    // host line.
    const std::string common = "-o BatchMode=yes -o IdentityAgent=\"/tmp/a/agent.sock\"";
    context::ClusterCredentials nodes;
    for (const auto& row : rows) {
        nodes.control_plane_nodes.push_back(node(row.host, 22, row.user));
        SCOPED_TRACE(row.host + " " + row.user);
        // Both checks must accept a row; otherwise reading it back would say nothing about values
        // that can reach the inventory.
        EXPECT_TRUE(check_node_access("control-plane", 1, nodes.control_plane_nodes.back()).has_value());
        EXPECT_TRUE(check_inventory_values({{nodes.control_plane_nodes.back()}, {}}).has_value());
    }
    // Looks the row up by hostname, which is why no two rows may share a host.
    const auto own = [&](const context::NodeCredentials& n) {
        for (const auto& row : rows)
            if (row.host == n.hostname) return row.own_args;
        return std::string();
    };
    const auto listed = ansible_inventory_list(write_inventory(nodes, common, util::SecretString("t"), own));
    ASSERT_TRUE(listed.is_object()) << listed;
    // ASSERT, because the loop indexes a constant object by host name, and nlohmann's operator[]
    // there requires the key to exist.
    ASSERT_EQ(listed["_meta"]["hostvars"].size(), std::size(rows)) << listed;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.host + " " + row.user);
        const auto& vars = listed["_meta"]["hostvars"]["master-" + std::to_string(i + 1)];
        // Comparing JSON values compares types too: the number 123 is not equal to the text "123".
        // The port, in contrast, must come back as a number.
        EXPECT_EQ(vars["ansible_host"], nlohmann::json(row.ansible_host.empty() ? row.host : row.ansible_host)) << vars;
        EXPECT_EQ(vars["ansible_user"], nlohmann::json(row.user)) << vars;
        EXPECT_EQ(vars["ansible_port"], nlohmann::json(22)) << vars;
        // A host without options of its own has [all:vars]' ones.
        EXPECT_EQ(vars["ansible_ssh_common_args"],
                  nlohmann::json(row.own_args.empty() ? common : common + " " + row.own_args))
            << vars;
    }
}

// [all:vars] values are read as Python literals too: the cluster-join token comes back from
// Debian's ansible-inventory as exactly its text, never a number, and nothing in it adds a line.
TEST(ClusterInventory, AnsibleReadsTheClusterTokenBackAsTheTextGiven) {
    const std::string common = "-o BatchMode=yes";
    // Tokens of digits, with an exponent or with 0x would turn into numbers if left unquoted;
    // others test quotes, a backslash and colons. The last one holds a line break followed by a
    // complete variable assignment.
    const std::string tokens[] = {
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "123456789",
        "1e5",
        "0x10",
        "K10::server:0123456789abcdef",
        "it's \"quoted\" \\",
        "t0ken\nansible_ssh_common_args='-o ProxyCommand=touch /tmp/x'",
    };
    context::ClusterCredentials nodes{{node("10.0.0.1", 22, "ubuntu")}, {}};
    for (const auto& token : tokens) {
        SCOPED_TRACE(token);
        const auto listed = ansible_inventory_list(write_inventory(nodes, common, util::SecretString(token)));
        ASSERT_TRUE(listed.is_object()) << listed;
        const auto& vars = listed["_meta"]["hostvars"]["master-1"];
        EXPECT_EQ(vars["rke2_token"], nlohmann::json(token)) << vars;
        // The token is written after the common options, so if the last token's second line were
        // read as a line of its own, it would replace "-o BatchMode=yes" here.
        EXPECT_EQ(vars["ansible_ssh_common_args"], nlohmann::json(common)) << vars;
    }
}

}  // namespace
