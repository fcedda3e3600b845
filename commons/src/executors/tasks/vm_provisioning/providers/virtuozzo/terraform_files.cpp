/*
 * Supplies the text of the Terraform configuration: three fixed files held as string constants and
 * a variables file built from the cloud, machine and key settings. The parts are tied by name:
 * format_tfvars assigns variables that variables_tf declares, main_tf uses them, and outputs_tf
 * reports the resulting machines with the role stored in main_tf's locals. String values pass
 * through hcl_quoted on their way into the variables file, and read_public_key_text delivers the
 * key that goes there. Buffers that carry the password are sized in advance and wiped once copied.
 */
#include "executors/tasks/vm_provisioning/providers/virtuozzo/terraform_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <utility>

#include "util/files.h"
#include "util/paths.h"
#include "util/secret.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo {

// Instances are keyed by role and number, not by list position: three masters give master-0 to
// master-2, and raising worker_count from 2 to 3 adds worker-2 without touching the others. The
// role prefixes keep the keys apart in merge. The key is not the machine's name, which also
// carries vm_name_prefix: master-0 becomes k8s-master-0 with the default prefix.
const std::string_view main_tf = R"tf(terraform {
  required_version = ">=1.12"

  required_providers {
    openstack = {
      source  = "terraform-provider-openstack/openstack"
      version = "~> 3.1.0"
    }
    cloudinit = {
      source  = "hashicorp/cloudinit"
      version = "~> 2.3"
    }
  }
}

provider "openstack" {
  auth_url    = var.openstack_auth_url
  user_name   = var.openstack_username
  password    = var.openstack_password
  domain_name = var.openstack_domain
  tenant_name = var.openstack_tenant
}

locals {
  masters = {
    for i in range(var.master_count) : "master-${i}" => {
      name             = "${var.vm_name_prefix}-master-${i}"
      role             = "master"
      flavor           = var.master_flavor
      boot_volume_size = var.master_boot_volume_size
    }
  }

  workers = {
    for i in range(var.worker_count) : "worker-${i}" => {
      name             = "${var.vm_name_prefix}-worker-${i}"
      role             = "worker"
      flavor           = var.worker_flavor
      boot_volume_size = var.worker_boot_volume_size
    }
  }

  vms = merge(local.masters, local.workers)
}

resource "openstack_compute_keypair_v2" "installer" {
  name       = var.keypair_name
  public_key = var.ssh_public_key

  # A key pair imported from an existing one is never overwritten.
  lifecycle {
    ignore_changes = [public_key]
  }
}

resource "openstack_compute_instance_v2" "vms" {
  for_each = local.vms

  name            = each.value.name
  flavor_name     = each.value.flavor
  key_pair        = openstack_compute_keypair_v2.installer.name
  security_groups = ["default"]

  metadata = {
    ha_enabled = "True"
  }

  network {
    access_network = false
    name           = var.network_name
    uuid           = var.network_uuid
  }

  block_device {
    uuid                  = var.image_uuid
    source_type           = "image"
    destination_type      = "volume"
    volume_size           = each.value.boot_volume_size
    volume_type           = "standard"
    boot_index            = 0
    delete_on_termination = true
  }
}
)tf";

// A variable without a default must get its value from format_tfvars, so adding one here means
// adding a line there. The two boot volume sizes are not written there and keep their defaults of
// 128 and 256. `sensitive` hides the password in terraform's printed output, but the saved plan
// still contains it.
const std::string_view variables_tf = R"tf(variable "openstack_auth_url" {
  type        = string
  description = "OpenStack authentication URL"
}

variable "openstack_username" {
  type        = string
  description = "OpenStack username"
}

variable "openstack_password" {
  type        = string
  sensitive   = true
  description = "OpenStack password"
}

variable "openstack_domain" {
  type        = string
  description = "OpenStack domain name"
}

variable "openstack_tenant" {
  type        = string
  description = "OpenStack tenant/project name"
}

variable "network_name" {
  type        = string
  description = "Network name for VMs"
}

variable "network_uuid" {
  type        = string
  description = "Network UUID"
}

variable "image_uuid" {
  type        = string
  description = "Base image UUID for VM boot volumes"
}

variable "vm_name_prefix" {
  type        = string
  default     = "k8s"
  description = "VM family ID"
}

variable "master_count" {
  type        = number
  default     = 3
  description = "Number of master (control plane) nodes"
}

variable "worker_count" {
  type        = number
  default     = 2
  description = "Number of worker nodes"
}

variable "master_flavor" {
  type        = string
  default     = "va-2-8"
  description = "Flavor name for master nodes"
}

variable "worker_flavor" {
  type        = string
  default     = "va-8-32"
  description = "Flavor name for worker nodes"
}

variable "master_boot_volume_size" {
  type        = number
  default     = 128
  description = "Boot volume size in GB for master nodes"
}

variable "worker_boot_volume_size" {
  type        = number
  default     = 256
  description = "Boot volume size in GB for worker nodes"
}

variable "ssh_public_key" {
  type        = string
  description = "SSH public key for VM access"
}

variable "keypair_name" {
  type        = string
  default     = "installer-keypair"
  description = "Name for the SSH keypair"
}
)tf";

// parse_terraform_output reads all_vms alone, so that name and its fields `ip` and `role` must
// change in both places together. The entries are keyed by the full machine name, which becomes
// the name of the ProvisionedVM, while the role is looked up under the short key such as master-0.
const std::string_view outputs_tf = R"tf(output "master_ips" {
  description = "IP addresses of master nodes"
  value       = [for key, vm in openstack_compute_instance_v2.vms : vm.access_ip_v4 if local.vms[key].role == "master"]
}

output "worker_ips" {
  description = "IP addresses of worker nodes"
  value       = [for key, vm in openstack_compute_instance_v2.vms : vm.access_ip_v4 if local.vms[key].role == "worker"]
}

output "all_vms" {
  description = "All VM details"
  value = {
    for key, vm in openstack_compute_instance_v2.vms : vm.name => {
      ip   = vm.access_ip_v4
      role = local.vms[key].role
    }
  }
}
)tf";

std::string hcl_quoted(std::string_view text) {
    std::string out;
    // Room for the worst case, so that a secret is never left behind by a reallocation.
    out.reserve(text.size() * 6 + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Just a `$` or `%` directly before `{` counts, so "cost$5" stays as it is. The bounds
        // test keeps a `$` at the very end from reading past the text.
        const bool template_start = (c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{';
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (template_start) {
                    // Doubles the sign; the `{` is added by the next round as an ordinary
                    // character.
                    out += c;
                    out += c;
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    // Holds the six characters of the escape and the closing zero. Bytes from 0x80
                    // up do not come here: the test compares them as unsigned, so UTF-8 sequences
                    // pass through unchanged.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// A file holding nothing but white space gives an empty text, not an error; the content is not
// checked for being a key.
util::Result<std::string> read_public_key_text(const std::string& path) {
    const std::string expanded = util::expand_tilde(path);
    struct stat st{};
    // Follows links, so a linked key file is accepted. Whatever makes stat fail, a closed parent
    // folder included, is reported as not found.
    if (::stat(expanded.c_str(), &st) != 0) return util::fail("SSH public key file not found: " + expanded);
    auto read = util::read_whole_file(expanded);
    if (!read) return util::fail("Failed to read SSH public key: " + read.error().text());
    const std::string text = std::move(*read);
    // Refused instead of repaired, since replacing bytes would silently change the key.
    if (!util::is_valid_utf8(text)) return util::fail("Failed to read SSH public key: stream did not contain valid UTF-8");
    // Without the trim, the usual final line feed would end up as \n inside the quoted value.
    return std::string(util::trim_unicode_whitespace(text));
}

// Values are quoted before they are laid out, so a line break inside one cannot start a new
// assignment.
std::string format_tfvars(const config::OpenStackConfig& cloud, const config::VMConfig& vm,
                          std::string_view public_key_text) {
    // The keys must match the names declared in variables_tf. Counts are written bare because they
    // are declared as numbers there.
    std::pair<std::string_view, std::string> lines[] = {
        {"openstack_auth_url", hcl_quoted(cloud.auth_url)},
        {"openstack_username", hcl_quoted(cloud.username)},
        {"openstack_password", hcl_quoted(cloud.password.expose())},
        {"openstack_domain", hcl_quoted(cloud.domain_name)},
        {"openstack_tenant", hcl_quoted(cloud.tenant_name)},
        {"network_name", hcl_quoted(cloud.network_name)},
        {"network_uuid", hcl_quoted(cloud.network_uuid.to_string())},
        {"image_uuid", hcl_quoted(cloud.image_uuid.to_string())},
        {"master_count", std::to_string(vm.master_count)},
        {"worker_count", std::to_string(vm.worker_count)},
        {"master_flavor", hcl_quoted(vm.master_flavor)},
        {"worker_flavor", hcl_quoted(vm.worker_flavor)},
        {"ssh_public_key", hcl_quoted(public_key_text)},
        {"keypair_name", hcl_quoted("installer-keypair-" + vm.vm_name_prefix)},
        {"vm_name_prefix", hcl_quoted(vm.vm_name_prefix)},
    };
    // The longest keys, such as openstack_password, have 18 characters, so vm_name_prefix with 14
    // gets four blanks before its equals sign.
    std::size_t width = 0;
    for (const auto& [key, value] : lines) width = std::max(width, key.size());
    const std::string indent(12, ' ');
    std::string out;
    // Starts with the closing indent. The 4 in the sum below stands for " = " and the line feed.
    // The first line is counted with an indent it does not get, so the total is 12 above the real
    // length and the text cannot outgrow it.
    std::size_t total = indent.size();
    for (const auto& [key, value] : lines) total += indent.size() + width + 4 + value.size();
    out.reserve(total);  // one allocation: no copy of the password left behind by a growth
    bool first = true;
    // Taken by non-const reference so that each value can be wiped in place after it has been
    // copied.
    for (auto& [key, value] : lines) {
        if (!first) out += indent;
        first = false;
        out += key;
        out.append(width - key.size(), ' ');
        out += " = ";
        out += value;
        out += '\n';
        // The quoted password is a copy of the secret.
        util::wipe(value);
    }
    out += indent;
    return out;
}

}  // namespace installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo
