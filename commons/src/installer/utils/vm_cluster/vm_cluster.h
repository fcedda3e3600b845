#pragma once
// The machines of one resources check, probed all at once.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "installer/utils/vm_cluster/vm.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::installer::utils::vm_cluster {

// One record per host, in input order, each with its own copy of the credentials; fails with
// "Invalid socket address: '<host>:<port>'" at the first host that is not an IP address.
util::Result<std::vector<VmNode>> build_vm_addresses(const std::vector<std::string>& hosts, std::uint16_t port,
                                                     const std::string& ssh_user, const util::SecretString& key_text,
                                                     const std::optional<util::SecretString>& passphrase);

using ProbeFunction = std::function<ProbeOutcome(VmNode, const ProbeOptions&)>;
using VmResourcesMap = std::map<SocketAddress, util::Result<VmResources>>;

// Runs one probe per record, all at the same time (one thread each), and collects the
// outcomes as they finish; a later outcome for an address replaces an earlier one. A probe
// that ends abnormally (throws) ends the collection with an error naming it; the probes
// still running are stopped and waited for, and nothing collected is kept.
util::Result<VmResourcesMap> fetch_all_vm_resources(std::vector<VmNode> nodes, const ProbeOptions& options = {},
                                                    const ProbeFunction& probe = probe_vm_resources);

}  // namespace installer_commons::installer::utils::vm_cluster
