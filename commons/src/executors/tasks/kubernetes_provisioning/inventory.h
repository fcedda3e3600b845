#pragma once
// The Ansible inventory of the cluster installation (hosts.ini) and the checks that keep
// configuration values from changing what Ansible reads: host-line values are written so that
// Ansible reads back exactly the text given, and a value that Ansible's line parser or its
// template engine would interpret is refused before anything is written.
#include <functional>
#include <string>
#include <string_view>

#include "context/state.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

// Further SSH client options of one host (empty: none).
using HostSshArgs = std::function<std::string(const context::NodeCredentials&)>;

// The inventory text: [all:vars] with the connection, the SSH client options (inside single
// quotes) and the cluster-join token (a string literal, which Ansible reads back as its text),
// then [masters] (master-1 ...) and [workers] (worker-1 ...), each host with ansible_host (an
// IPv6 address without brackets), ansible_port and ansible_user, and, for a host that has
// further options, its own ansible_ssh_common_args: the common options and its own. The
// host-line values other than the port are quoted so that Ansible reads each back as the text
// given. It holds the token, hence the secret type.
util::SecretString write_inventory(const context::ClusterCredentials& credentials, std::string_view ssh_common_args,
                                   const util::SecretString& cluster_token, const HostSshArgs& host_ssh_args = {});

// Fails, naming the node and the field, for a hostname or user that is empty or holds a blank
// or other white space, a control character, a line break (the Unicode line and paragraph
// separators and U+0085 included: Ansible's inventory reader ends a line at each), '=', a
// quote, '#', ';', a backslash, or the start of a template expression ("{{", "{%", "{#").
util::Status check_inventory_values(const context::ClusterCredentials& credentials);

// What every use of a node's access needs before it is looked up, logged or written: a
// hostname that is a host name or an IP address (an IPv6 address bare, or in square brackets
// as the wizard takes it, there with a numeric zone allowed), and an ssh_user without a line break or
// another control character. `role` is "control-plane" or "worker", `number` counts from 1;
// the error names both and the field, and shows the value in its one-line debug form.
util::Status check_node_access(std::string_view role, std::size_t number, const context::NodeCredentials& node);
// check_node_access for every node of both lists.
util::Status check_node_access(const context::ClusterCredentials& credentials);

// The same rule for a value given to the playbook as an extra variable (`what` names it in the
// error, e.g. "registry host"). An empty value passes.
util::Status check_extra_var_value(std::string_view what, std::string_view value);

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
