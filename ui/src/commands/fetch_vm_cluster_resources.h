#pragma once
// Body of the command `fetch_vm_cluster_resources`: probes every listed machine over SSH at
// once and answers one member per machine address with its resources or the reason the
// check failed. Changes nothing anywhere and takes no lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/utils/vm_cluster/vm_cluster.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_ui::commands {

namespace util = installer_commons::util;
namespace vm_cluster = installer_commons::installer::utils::vm_cluster;

inline constexpr const char* fetch_vm_cluster_resources_name = "fetch_vm_cluster_resources";

// The argument `params`.
struct FetchVmClusterResourcesParams {
    std::vector<std::string> vm_nodes;  // each entry's `hostname`
    std::string ssh_user;
    std::string ssh_private_key_path;
    std::optional<util::SecretString> ssh_private_key_password;
    std::optional<std::string> ssh_port;
};

// Reads `params` (an object, or an array of the five field values in order); the error is
// the reader's message, e.g. "missing field `ssh_user`".
util::Result<FetchVmClusterResourcesParams> read_fetch_vm_cluster_resources_params(const nlohmann::json& params);

// `ssh_port` as a port: an optional "+" and decimal digits up to 65535; anything else
// (absent, empty, white space, letters, too large) gives 22.
std::uint16_t ssh_port_or_default(const std::optional<std::string>& text);

struct FetchVmClusterResourcesOptions {
    vm_cluster::ProbeOptions probe;  // known-hosts store and time limits of each probe
};

// The body: the answer object, or the command's error text (key file unreadable, an address
// that is not an IP address, a probe task that ended abnormally).
util::Result<nlohmann::ordered_json> fetch_vm_cluster_resources(const FetchVmClusterResourcesParams& params,
                                                                const FetchVmClusterResourcesOptions& options = {});

// The whole command for the command table: reads the key `params` of the call's argument
// object and runs the body. The error is the text the call is rejected with (the argument
// error "invalid args `params` for command `fetch_vm_cluster_resources`: ..." or the body's).
std::expected<nlohmann::ordered_json, std::string> run_fetch_vm_cluster_resources(
    const nlohmann::json& arguments, const FetchVmClusterResourcesOptions& options = {});

}  // namespace installer_ui::commands
