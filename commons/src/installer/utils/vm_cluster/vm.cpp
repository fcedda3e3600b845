/*
 * Measures one machine over SSH and turns the result into numbers or into an error text for the
 * operator. probe_vm_resources loads the key, connects, runs resource_command and passes the
 * printed bytes to parse_resource_output, which converts them line by line with parse_unsigned.
 * SocketAddress supplies both the name used in messages and the address and port to connect to.
 * probe_failure_cause derives a short code from those messages, so their wording and the prefixes
 * it tests have to change together.
 */
#include "installer/utils/vm_cluster/vm.h"

#include <arpa/inet.h>

#include <charconv>
#include <limits>
#include <vector>

#include "util/unicode.h"
#include "util/log.h"

namespace installer_commons::installer::utils::vm_cluster {

QV_LOG_TARGET("installer_commons::installer::utils::vm_cluster::vm")

const std::string_view resource_command =
    R"cmd(nproc; awk '/^MemTotal:/{t=$2} /^MemAvailable:/{a=$2} END{print t; print a}' /proc/meminfo; df -B1 | awk 'NR>1 && $1~/^\/dev\// && !seen[$1]++ {size+=$2; avail+=$4} END{printf "%.0f\n%.0f\n", size, avail}')cmd";

namespace {

using Clock = std::chrono::steady_clock;

// Empty text fails, so callers need no separate check for a missing port or zone. Signs and spaces
// fail too.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// An unsigned decimal: an optional single "+", then digits only.
template <typename T>
util::Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return util::fail("cannot parse a number from empty text");
    // The sign is cut from a second view so that the error texts can still quote the input whole:
    // "+12x" is reported as "+12x", not as "12x".
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return util::fail("invalid digit found in '" + std::string(text) + "'");
    if (!all_digits(digits)) return util::fail("invalid digit found in '" + std::string(text) + "'");
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The value is read as 64 bits and then held against the target type. For std::uint8_t, "300"
    // converts without an error but exceeds 255, and is refused here rather than cut to 44 by the
    // cast below.
    if (ec == std::errc::result_out_of_range || value > std::numeric_limits<T>::max())
        return util::fail("number too large to fit in the target type: '" + std::string(text) + "'");
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return util::fail("invalid digit found in '" + std::string(text) + "'");
    return static_cast<T>(value);
}

// Whole seconds print without a fraction and others in short form: 30000 ms gives "30" and 1500 ms
// gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
    return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    SocketAddress out;
    std::string_view host, port;
    // A leading bracket selects IPv6. In "[fd00::5]:22" the closing bracket is at index 8 and the
    // port starts at index 10.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6_ = true;
    } else {
        // An IPv6 address without brackets also lands here: "fd00::5:22" splits at its last colon
        // into "fd00::5" and "22", and the IPv4 conversion further down refuses the host.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!all_digits(port)) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The 16-bit range needs its own test, as 70000 converts to an unsigned without an error. Port
    // 0 is accepted.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port_ = static_cast<std::uint16_t>(value);

    char buf[INET6_ADDRSTRLEN];
    if (out.v6_) {
        std::string_view zone;
        // The zone is split off because inet_pton takes the bare address only. It is put back as a
        // plain decimal number, so "%07" and "%7" give the same ip_ text.
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            zone = host.substr(pct + 1);
            host = host.substr(0, pct);
            if (!all_digits(zone)) return std::nullopt;
            std::uint32_t z = 0;
            auto [zp, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), z);
            if (zec != std::errc() || zp != zone.data() + zone.size()) return std::nullopt;
            zone = {};
            in6_addr a6{};
            if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
            inet_ntop(AF_INET6, &a6, buf, sizeof buf);
            out.ip_ = std::string(buf) + "%" + std::to_string(z);
            return out;
        }
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
        // Writing the binary form back out gives one spelling per address: "FD00:0::5" is stored
        // as "fd00::5". The defaulted comparison works on this text, so two spellings would
        // otherwise count as two machines.
        inet_ntop(AF_INET6, &a6, buf, sizeof buf);
        out.ip_ = buf;
        return out;
    }
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    out.ip_ = buf;
    if (out.ip_ != host) return std::nullopt;  // only the plain dotted form
    return out;
}

std::string SocketAddress::to_string() const {
    if (v6_) return "[" + ip_ + "]:" + std::to_string(port_);
    return ip_ + ":" + std::to_string(port_);
}

std::string SocketAddress::ip_text() const { return ip_; }

util::Result<VmResources> parse_resource_output(std::string_view stdout_bytes, const SocketAddress& address) {
    const std::string text = util::to_utf8_lossy(stdout_bytes);
    // Trimming the whole text first drops the final newline, which would otherwise add an empty
    // line. Blank lines in the middle stay, so a missing value fails as an empty number and is not
    // replaced by the next one.
    const std::string_view trimmed = util::trim_unicode_whitespace(text);
    std::vector<std::string_view> lines;
    if (!trimmed.empty()) {
        std::size_t start = 0;
        for (;;) {
            auto nl = trimmed.find('\n', start);
            std::string_view line = trimmed.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }
    if (lines.size() < 5) {
        return util::fail(fmt::format("Unexpected resource output from {}: expected {} lines, got {}", address.to_string(),
                                      5, lines.size()));
    }
    auto field = [&](std::size_t i) { return util::trim_unicode_whitespace(lines[i]); };
    VmResources r;
    auto cpu = parse_unsigned<std::uint8_t>(field(0));
    if (!cpu) return util::fail(util::Error("Failed to parse CPU core count", cpu.error()));
    auto total_kb = parse_unsigned<std::uint64_t>(field(1));
    if (!total_kb) return util::fail(util::Error("Failed to parse total memory", total_kb.error()));
    auto avail_kb = parse_unsigned<std::uint64_t>(field(2));
    if (!avail_kb) return util::fail(util::Error("Failed to parse available memory", avail_kb.error()));
    auto total_disk = parse_unsigned<std::uint64_t>(field(3));
    if (!total_disk) return util::fail(util::Error("Failed to parse total disk space", total_disk.error()));
    auto avail_disk = parse_unsigned<std::uint64_t>(field(4));
    if (!avail_disk) return util::fail(util::Error("Failed to parse available disk space", avail_disk.error()));
    r.cpu = *cpu;
    // Memory arrives in kB and disk sizes in bytes, so they shift by 10 and by 20 bits to reach
    // MiB, rounding down: 16384000 kB becomes 16000, and 107374182400 bytes become 102400.
    r.total_memory_mb = *total_kb >> 10;
    r.memory_mb = *avail_kb >> 10;
    r.total_storage_mb = *total_disk >> 20;
    r.storage_mb = *avail_disk >> 20;
    return r;
}

ProbeOutcome probe_vm_resources(VmNode node, const ProbeOptions& options) {
    const std::string addr = node.address.to_string();
    // Every return goes through here, so that the state written to final_state fits the outcome.
    // node is a copy, so the caller's own record stays as it was.
    auto finish = [&](VmNodeState state, util::Result<VmResources> result) -> ProbeOutcome {
        node.state = state;
        if (options.final_state != nullptr) *options.final_state = state;
        return {node.address, std::move(result)};
    };

    // 1. Checking.
    node.state = VmNodeState::Checking;
    QV_INFO("Checking SSH connectivity to {} (user: {})", addr, node.ssh_user);

    // 2. The key, before any connection and outside the time limit.
    auto key = ssh::load_private_key(ssh::InlineKey{node.private_key}, node.passphrase);
    if (!key) {
        QV_WARN("Failed to load SSH key for {}: {}", addr, key.error().display());
        return finish(VmNodeState::Failed, util::fail("Failed to load SSH key: " + key.error().display()));
    }

    // 3. A manager of this probe's own.
    ssh::SshManager manager(std::nullopt, ssh::SshClientOptions{options.known_hosts, options.ssh});

    // 4. The remote part, within the limit.
    ssh::CallLimits limits;
    // The deadline is one point in time shared by connecting and running the command: with a limit
    // of 30 s, a connection that takes 20 s leaves 10 s for the command.
    limits.deadline = Clock::now() + options.limit;
    limits.stop = options.stop;
    auto output = [&]() -> std::expected<ssh::CommandOutput, ssh::SshError> {
        auto connection = manager.connect_and_authenticate(node.ssh_user, node.address.ip_text(), node.address.port(),
                                                           **key, &limits);
        if (!connection) return std::unexpected(connection.error());
        return connection->run(std::string(resource_command), &limits);
    }();
    key->reset();

    // 5. How the remote part ended.
    if (limits.hit == ssh::CallLimits::Hit::stopped) {
        return finish(VmNodeState::Failed, util::fail("SSH probe of " + addr + " was cancelled"));
    }
    if (limits.hit == ssh::CallLimits::Hit::deadline) {
        std::string text = "SSH connection to " + addr + " timed out after " + seconds_text(options.limit) + " seconds";
        QV_WARN("{}", text);
        return finish(VmNodeState::TimedOut, util::fail(text));
    }
    if (!output) {
        QV_WARN("SSH to {} failed: {}", addr, output.error().display());
        return finish(VmNodeState::Failed, util::fail("SSH error on " + addr + ": " + output.error().display()));
    }
    // A command that ended without an exit status counts as failed. The status is that of the last
    // awk in resource_command, as its parts are joined by semicolons; an earlier part that prints
    // nothing shows up when the output is parsed.
    if (!output->exit_status || *output->exit_status != 0) {
        const std::string status = ssh::debug_exit_code(output->exit_status);
        const std::string err = util::to_utf8_lossy(output->stderr_bytes);
        QV_WARN("SSH command on {} failed (exit {}): {}", addr, status, util::trim_unicode_whitespace(err));
        return finish(VmNodeState::Failed,
                      util::fail("SSH command failed on " + addr + " (exit " + status + "): " + err));
    }

    // 6-8. The five numbers.
    auto resources = parse_resource_output(output->stdout_bytes, node.address);
    if (!resources) return finish(VmNodeState::Failed, std::unexpected(resources.error()));
    node.resources = *resources;

    // 9.
    QV_INFO("✓ SSH connectivity to {} OK ({} CPU, {} MB RAM)", addr, resources->cpu, resources->memory_mb);
    return finish(VmNodeState::Fetched, *resources);
}

// Returns views of string literals, so the result stays valid after message is gone. A message
// that fits no test, such as that of a cancelled probe, gives "other".
std::string_view probe_failure_cause(std::string_view message) {
    const auto starts = [&](std::string_view prefix) { return message.substr(0, prefix.size()) == prefix; };
    const auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
    if (starts("Failed to load SSH key: ")) {
        const std::string_view rest = message.substr(std::string_view("Failed to load SSH key: ").size());
        return rest.starts_with("could not decrypt private key") ? "key_passphrase" : "key_format";
    }
    if (starts("SSH connection to ") && has(" timed out after ")) return "timeout";
    if (starts("SSH command failed on ") || starts("Unexpected resource output from ") || starts("Failed to parse "))
        return "command_failed";
    if (starts("SSH error on ")) {
        // "SSH error on ADDRESS: " and the client's display text.
        const auto colon = message.find(": ");
        const std::string_view client = colon == std::string_view::npos ? std::string_view() : message.substr(colon + 2);
        if (client.starts_with("SSH authentication failed")) return "auth_failed";
        if (client.starts_with("host key rejected")) return "host_key_rejected";
        if (client.starts_with("SSH operation timed out")) return "timeout";
        if (client.starts_with("failed to connect: ")) {
            return client.find("Connection refused") != std::string_view::npos ? "connection_refused" : "unreachable";
        }
        if (client.starts_with("could not decrypt private key")) return "key_passphrase";
        if (client.starts_with("invalid private key format")) return "key_format";
        if (client.starts_with("remote command failed")) return "command_failed";
    }
    return "other";
}

}  // namespace installer_commons::installer::utils::vm_cluster
