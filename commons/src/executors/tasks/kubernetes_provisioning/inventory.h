#pragma once
// The Ansible inventory of the cluster installation (hosts.ini) and the checks that keep
// configuration values from changing what Ansible reads: the inventory writes values as they
// are, so a value that Ansible's line parser or its template engine would interpret is refused
// before anything is written.
#include <string>
#include <string_view>

#include "context/state.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

// The inventory text: [all:vars] with the connection, the SSH client options (inside single
// quotes) and the cluster-join token, then [masters] (master-1 ...) and [workers] (worker-1
// ...), each host with ansible_host, ansible_port and ansible_user. It holds the token, hence
// the secret type.
util::SecretString write_inventory(const context::ClusterCredentials& credentials, std::string_view ssh_common_args,
                                   const util::SecretString& cluster_token);

// Fails, naming the node and the field, for a hostname or user that is empty or holds a blank
// or other white space, a control character (a line break included), '=', a quote, '#', ';',
// a backslash, or the start of a template expression ("{{", "{%", "{#").
util::Status check_inventory_values(const context::ClusterCredentials& credentials);

// The same rule for a value given to the playbook as an extra variable (`what` names it in the
// error, e.g. "registry host"). An empty value passes.
util::Status check_extra_var_value(std::string_view what, std::string_view value);

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
