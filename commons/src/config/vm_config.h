#pragma once
// The records of the `full_install` infrastructure: how many virtual machines to create and
// how (`VMConfig`), and the cloud to create them in with its credentials (`Provider`, an
// OpenStack cloud). Both are read under the collected rules of the infrastructure section.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/debug_text.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/uuid.h"

namespace installer_commons::config {

struct VMConfig {
    std::uint64_t master_count = 3;
    std::uint64_t worker_count = 2;
    std::string master_flavor = "va-2-8";
    std::string worker_flavor = "va-8-16";
    std::string vm_name_prefix = "k8s";

    bool operator==(const VMConfig&) const = default;
};

// The field index of a VMConfig key (master_count 0 ... vm_name_prefix 4), or none for a key
// that is ignored. Whole keys, case-sensitive. The configuration readers and the run-state
// reader match VMConfig keys with it.
std::optional<std::size_t> vm_config_field(std::string_view key);

// A mapping or a sequence of up to five items; every key defaults.
util::Result<VMConfig> read_vm_config(const doc::Cursor& c);
doc::Value write_vm_config(const VMConfig& vm);

struct OpenStackConfig {
    std::string auth_url;
    std::string username;
    // Never a document key and never written: filled from VIRTUOZZO_PASSWORD at each reading.
    util::SecretString password;
    std::string domain_name;
    std::string tenant_name;
    std::string network_name;
    util::Uuid network_uuid;
    util::Uuid image_uuid;

    bool operator==(const OpenStackConfig&) const = default;
};

// The cloud provider; its one kind is an OpenStack cloud, written `virtuozzo` (and read as
// `virtuozzo` or `openstack`).
struct Provider {
    OpenStackConfig virtuozzo;

    bool operator==(const Provider&) const = default;
};

// The provider section, internally tagged by `provider`: a mapping with the tag among the
// cloud keys, or a sequence of the tag and the seven cloud keys by position. The password is
// taken from the environment after every key was read.
util::Result<Provider> read_provider(const doc::Cursor& c);
doc::Value write_provider(const Provider& provider);

// Diagnostic texts; the password shows as "[REDACTED]".
std::string debug_text(const VMConfig& vm, util::DebugLayout layout = util::DebugLayout::one_line);
std::string debug_text(const OpenStackConfig& cloud, util::DebugLayout layout = util::DebugLayout::one_line);

}  // namespace installer_commons::config
