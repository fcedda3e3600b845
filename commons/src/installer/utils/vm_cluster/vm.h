#pragma once
// One machine of the VM cluster model and the probe that measures its CPU, memory and disk
// over SSH.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "installer/utils/ssh/client.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::installer::utils::vm_cluster {

struct VmResources {
    std::uint8_t cpu = 0;              // processing units (nproc)
    std::uint64_t memory_mb = 0;       // MemAvailable, MiB
    std::uint64_t storage_mb = 0;      // available bytes of the /dev/ file systems, MiB
    std::uint64_t total_memory_mb = 0; // MemTotal, MiB
    std::uint64_t total_storage_mb = 0;// size of the /dev/ file systems, MiB
    bool operator==(const VmResources&) const = default;
};

// An IP address and a port, written "10.0.0.5:22" or "[fd00::5]:22" (RFC 5952 form).
class SocketAddress {
public:
    // Reads "a.b.c.d:port" or "[ipv6]:port" (optionally "[ipv6%zone]:port" with a numeric
    // zone). No name is looked up and no white space is allowed.
    static std::optional<SocketAddress> parse(std::string_view text);

    std::string to_string() const;
    // The address alone, without brackets (what a connection is opened to).
    std::string ip_text() const;
    std::uint16_t port() const { return port_; }
    bool is_v6() const { return v6_; }

    auto operator<=>(const SocketAddress&) const = default;

private:
    std::string ip_;  // canonical text, zone included
    std::uint16_t port_ = 0;
    bool v6_ = false;
};

enum class VmNodeState : int { Pending = 0, Checking = 1, Fetched = 2, TimedOut = 3, Failed = 4 };

struct VmNode {
    std::string ssh_user;
    util::SecretString private_key;  // the key file's whole content
    std::optional<util::SecretString> passphrase;
    SocketAddress address;
    std::optional<VmResources> resources;
    VmNodeState state = VmNodeState::Pending;
};

struct ProbeOptions {
    std::shared_ptr<ssh::KnownHostsStore> known_hosts;  // null: the process default
    ssh::SshTimeouts ssh;                                // connect 10 s, inactivity 30 s
    std::chrono::milliseconds limit{std::chrono::seconds(30)};  // for the remote part
    std::stop_token stop;                                // ends the probe early (cancelled)
    VmNodeState* final_state = nullptr;                  // where to report the end state, if wanted
};

// The command run on the machine: five lines (processing units, MemTotal and MemAvailable
// in kB, size and available bytes of the /dev/ file systems). The disk sums are printed with
// printf "%.0f" because mawk (Debian's default awk) prints large numbers in exponent form.
extern const std::string_view resource_command;

// Reads the command's standard output (line count and numbers); `address` names the machine in
// the texts.
util::Result<VmResources> parse_resource_output(std::string_view stdout_bytes, const SocketAddress& address);

using ProbeOutcome = std::pair<SocketAddress, util::Result<VmResources>>;

// Probes one machine: decodes the key, connects, runs resource_command and reads its output.
// Never retries; every failure is an error outcome whose message is the text for the operator.
ProbeOutcome probe_vm_resources(VmNode node, const ProbeOptions& options = {});

// What a failed probe's message says went wrong, as a short code the wizard turns into its own
// text: "connection_refused", "unreachable" (any other failure to open the connection),
// "timeout", "host_key_rejected", "auth_failed", "key_passphrase" (an encrypted key without
// its passphrase, or a wrong one), "key_format" (the file holds no private key, for example a
// public key), "command_failed" (the resource command failed or printed something unexpected)
// or "other". It reads the texts probe_vm_resources writes.
std::string_view probe_failure_cause(std::string_view message);

}  // namespace installer_commons::installer::utils::vm_cluster
