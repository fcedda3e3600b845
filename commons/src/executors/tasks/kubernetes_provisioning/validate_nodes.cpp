/*
 * Logs in to the cluster nodes one after another and runs a fixed probe command on each.
 * validate_nodes checks the access values first, then hands each node to check_node, which returns
 * a failure text or nothing. A failure is logged at once and only remembered in a flag, so one run
 * reports all unreachable nodes. The key cache is shared by the whole run, while each node gets a
 * fresh deadline.
 */
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"

#include "executors/input_encoding.h"
#include "executors/tasks/kubernetes_provisioning/inventory.h"
#include "executors/tasks/kubernetes_provisioning/node_login.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

QV_LOG_TARGET("installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes")

namespace {

namespace ssh = installer::utils::ssh;
using Clock = std::chrono::steady_clock;

std::string optional_code(const std::optional<std::uint32_t>& code) {
    return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

// Rounds down: 10000 ms gives "10", 1500 ms gives "1".
std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The failure text of one node, or nothing when it passed.
std::optional<std::string> check_node(const ssh::SshManager& manager, NodeKeys& keys,
                                      const context::NodeCredentials& node, const NodeCheckOptions& options) {
    ssh::CallLimits limits;
    // One absolute deadline covers connecting, login and the command together, so a slow connect
    // leaves less time for the rest.
    limits.deadline = Clock::now() + options.limit;
    const auto timed_out = [&] {
        return "SSH connection to " + node.hostname + " timed out after " + whole_seconds(options.limit) + " seconds";
    };
    const auto ssh_failed = [&](const ssh::SshError& error) {
        return "SSH connection to " + node.ssh_user + "@" + node.hostname + " failed: " + error.display();
    };

    auto output = run_on_node(manager, keys, node, std::string(node_probe_command), &limits);
    // The timeout is tested before the SSH error, since a call cut off by the deadline may come
    // back as some other failure. A result that arrived counts as timed out only if the limits
    // recorded a deadline hit.
    if (limits.hit == ssh::CallLimits::Hit::deadline || (!output && Clock::now() >= *limits.deadline))
        return timed_out();
    if (!output) return ssh_failed(output.error());
    // An absent exit status also differs from 0, so a command that ended without one fails here
    // and is shown as "exit None".
    if (output->exit_status != 0u)
        return "SSH command on " + node.hostname + " failed (exit " + optional_code(output->exit_status) +
               "): " + util::to_utf8_lossy(output->stderr_bytes);
    const auto text = util::to_utf8_lossy(output->stdout_bytes);
    // echo ends its answer with a newline, which would make the exact comparison below fail.
    const auto trimmed = util::trim_unicode_whitespace(text);
    if (trimmed != node_probe_answer)
        return "SSH command on " + node.hostname + " returned unexpected output: " + std::string(trimmed);
    return std::nullopt;
}

}  // namespace

util::Status validate_nodes(context::InstallContext& context, const NodeCheckOptions& options) {
    QV_INFO("Starting validation of all cluster nodes...");
    if (!context.state.credentials) return util::fail("Missing cluster credentials in context");
    if (!context.ssh_manager) return util::fail("Missing SSH settings in context");
    const auto& manager = *context.ssh_manager;
    const auto& credentials = *context.state.credentials;
    // Credentials kept from an earlier run too: nothing is looked up or logged before this.
    QV_TRY_VOID(check_node_access(credentials));

    // Lives across both lists, so a key file named by several nodes is decoded once.
    NodeKeys keys(manager);
    bool any_failed = false;
    for (const auto* nodes : {&credentials.control_plane_nodes, &credentials.worker_nodes}) {
        for (const auto& node : *nodes) {
            QV_INFO("Validating SSH connection to {}@{}:{}...", node.ssh_user, node.hostname, node.ssh_port);
            if (auto failure = check_node(manager, keys, node, options)) {
                QV_ERROR("Node {} validation failed: {}", node.hostname, *failure);
                any_failed = true;
            } else {
                QV_INFO("Successfully connected to {}@{}", node.ssh_user, node.hostname);
            }
        }
    }
    if (any_failed) return util::fail("One or more nodes failed SSH validation");
    QV_INFO("All nodes validated successfully. SSH connectivity confirmed.");
    return {};
}

util::Status ValidateNodesExecutor::execute(context::InstallContext& context) {
    return validate_nodes(context, options_);
}

std::string ValidateNodesExecutor::input_fingerprint(const context::InstallContext& context) const {
    return fingerprint_infrastructure(context.config.infrastructure);
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
