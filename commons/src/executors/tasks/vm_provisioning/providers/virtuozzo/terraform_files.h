#pragma once
// The files Terraform runs over when it creates the machines on an OpenStack cloud: three
// fixed files (`main.tf`, `variables.tf`, `outputs.tf`) and the generated `terraform.tfvars`.
#include <string>
#include <string_view>

#include "config/vm_config.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo {

// The provider, the key pair and one instance per machine; every machine carries its role.
extern const std::string_view main_tf;
extern const std::string_view variables_tf;
// `master_ips`, `worker_ips` and `all_vms` (machine name to { ip, role }); the role is the one
// the machine was created for, "master" or "worker", never guessed from its name.
extern const std::string_view outputs_tf;

// A Terraform string literal: the text between double quotes with `\`, `"`, control
// characters and line breaks escaped, and `${` / `%{` doubled so that no value can end its
// string, start a template or add an assignment.
std::string hcl_quoted(std::string_view text);

// The public-key text of the variables file: the file at `path` (a leading "~" or "~/"
// expanded) read whole as UTF-8 text with the white space around it removed. Fails with
// "SSH public key file not found: PATH" or "Failed to read SSH public key: ...".
util::Result<std::string> read_public_key_text(const std::string& path);

// The fifteen assignments of `terraform.tfvars`, one a line: the first in column 1, the others
// indented by twelve blanks, keys padded to one width; the text ends with a line feed and
// twelve blanks. The cloud password is part of it: wipe the text after use.
std::string format_tfvars(const config::OpenStackConfig& cloud, const config::VMConfig& vm,
                          std::string_view public_key_text);

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo
