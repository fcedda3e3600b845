#include "executors/tasks/kubernetes_provisioning/inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "config/validation/domain.h"
#include "util/net.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

namespace {

// A line break or control character beyond ASCII (U+0080 to U+009F, U+2028, U+2029), or
// nothing.
std::optional<std::string> wide_control_problem(std::string_view rest) {
    const auto c = util::decode_utf8(rest);
    if (!c.valid) return std::nullopt;
    if (c.code == 0x85 || c.code == 0x2028 || c.code == 0x2029) return "a line break";
    if (c.code >= 0x80 && c.code <= 0x9f) return fmt::format("the control character U+{:04X}", static_cast<std::uint32_t>(c.code));
    return std::nullopt;
}

// A line break or another control character in the value, or nothing.
std::optional<std::string> control_problem(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\n' || c == '\r') return "a line break";
        if (c < 0x20 || c == 0x7f) return fmt::format("the control character {:#04x}", c);
        if (c >= 0x80)
            if (auto problem = wide_control_problem(value.substr(i))) return problem;
    }
    return std::nullopt;
}

// What makes the value unfit, or nothing.
std::optional<std::string> problem_of(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            if (auto problem = wide_control_problem(value.substr(i))) return problem;
            continue;
        }
        switch (c) {
        case ' ': return "a blank";
        case '\t': return "a tab";
        case '\n': case '\r': return "a line break";
        case '=': case '#': case ';': return fmt::format("the character '{}'", static_cast<char>(c));
        case '"': case '\'': case '`': return "a quote";
        case '\\': return "a backslash";
        case '{':
            if (i + 1 < value.size() && (value[i + 1] == '{' || value[i + 1] == '%' || value[i + 1] == '#'))
                return fmt::format("the template marker '{}'", value.substr(i, 2));
            break;
        default:
            if (c < 0x20 || c == 0x7f) return fmt::format("the control character {:#04x}", c);
        }
    }
    return std::nullopt;
}

// Appends `value` as a Python string literal in double quotes, which Ansible reads back as
// exactly this text: a backslash, a double quote and a single quote (which would end the shell
// quotes of a host-line value) are escapes, and so are the control characters and the line
// breaks at which Ansible's reader ends a line.
void append_python_string(std::string& text, std::string_view value) {
    text += '"';
    for (std::size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\\' || c == '"') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\'' || c < 0x20 || c == 0x7f) {
            text += fmt::format("\\x{:02x}", c);
        } else if (c >= 0x80) {
            const auto decoded = util::decode_utf8(value.substr(i));
            const std::size_t length = std::max<std::size_t>(decoded.length, 1);
            if (decoded.valid && ((decoded.code >= 0x80 && decoded.code <= 0x9f) || decoded.code == 0x2028 ||
                                  decoded.code == 0x2029))
                text += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded.code));
            else
                text += value.substr(i, length);
            i += length;
            continue;
        } else {
            text += static_cast<char>(c);
        }
        ++i;
    }
    text += '"';
}

// Appends one value of a host line so that Ansible reads back exactly this text. Ansible splits
// a host line as a shell would (Python's shlex) and then reads each value as a Python literal
// where it is one: bare, None, 0x10, 1e5, True or (1,2) would become other values, and a value
// in plain quotes loses them to the split first. So the value goes in as a Python string
// literal inside single shell quotes.
void append_value(std::string& text, std::string_view value) {
    text += '\'';
    append_python_string(text, value);
    text += '\'';
}

void append_hosts(std::string& text, std::string_view prefix, const std::vector<context::NodeCredentials>& nodes,
                  std::string_view ssh_common_args, const HostSshArgs& host_ssh_args) {
    std::size_t number = 0;
    for (const auto& node : nodes) {
        // Ansible's ssh takes an IPv6 address without brackets (and adds them for scp and sftp).
        text += fmt::format("{}-{} ansible_host=", prefix, ++number);
        append_value(text, util::net::bare_address(node.hostname));
        text += fmt::format(" ansible_port={} ansible_user=", node.ssh_port);
        append_value(text, node.ssh_user);
        if (const std::string own = host_ssh_args ? host_ssh_args(node) : std::string(); !own.empty()) {
            text += " ansible_ssh_common_args=";
            append_value(text, std::string(ssh_common_args) + " " + own);
        }
        text += '\n';
    }
}

util::Status check_nodes(std::string_view role, std::string_view prefix,
                         const std::vector<context::NodeCredentials>& nodes) {
    std::size_t number = 0;
    for (const auto& node : nodes) {
        ++number;
        for (const auto& [field, value] : {std::pair<std::string_view, std::string_view>{"hostname", node.hostname},
                                           {"ssh_user", node.ssh_user}}) {
            std::string what;
            if (value.empty()) what = "is empty";
            else if (auto problem = problem_of(value)) what = "contains " + *problem;
            else continue;
            return util::fail(fmt::format("Cannot write the Ansible inventory: the {} of {} node {} ({}-{}) {}", field,
                                          role, number, prefix, number, what));
        }
    }
    return {};
}

// A host name, an IPv4 address, or an IPv6 address, bare or in square brackets, in brackets
// with a numeric zone after "%" allowed.
bool is_node_address(std::string_view host) {
    namespace validation = config::validation;
    if (validation::is_valid_host_name(host) || validation::is_ipv4_address(host) || validation::is_ipv6_address(host))
        return true;
    const std::string bare = util::net::bare_address(host);
    if (bare.size() == host.size()) return false;
    return validation::is_ipv6_address(std::string_view(bare).substr(0, bare.find('%')));
}

}  // namespace

util::SecretString write_inventory(const context::ClusterCredentials& credentials, std::string_view ssh_common_args,
                                   const util::SecretString& cluster_token, const HostSshArgs& host_ssh_args) {
    std::string text;
    // Room for everything, so that no reallocation leaves a copy of the token behind.
    std::size_t size = 128 + ssh_common_args.size() + 6 * cluster_token.size();
    for (const auto* nodes : {&credentials.control_plane_nodes, &credentials.worker_nodes})
        for (const auto& node : *nodes)
            // An escape is at most four times the bytes it stands for.
            size += 120 + 4 * (node.hostname.size() + node.ssh_user.size() + ssh_common_args.size() + 1 +
                               (host_ssh_args ? host_ssh_args(node).size() : 0));
    text.reserve(size);
    text += "[all:vars]\nansible_connection=ssh\nansible_ssh_common_args='";
    text += ssh_common_args;
    // A [all:vars] line is "name=value", the value read as a Python literal where it is one,
    // with no shell-like split: the token goes in as a string literal, never a number.
    text += "'\nrke2_token=";
    append_python_string(text, cluster_token.expose());
    text += "\n\n[masters]\n";
    append_hosts(text, "master", credentials.control_plane_nodes, ssh_common_args, host_ssh_args);
    text += "\n[workers]\n";
    append_hosts(text, "worker", credentials.worker_nodes, ssh_common_args, host_ssh_args);
    util::SecretString inventory(text);
    util::wipe(text);
    return inventory;
}

util::Status check_inventory_values(const context::ClusterCredentials& credentials) {
    QV_TRY_VOID(check_nodes("control-plane", "master", credentials.control_plane_nodes));
    QV_TRY_VOID(check_nodes("worker", "worker", credentials.worker_nodes));
    return {};
}

util::Status check_node_access(std::string_view role, std::size_t number, const context::NodeCredentials& node) {
    const std::string_view host = node.hostname;
    if (!is_node_address(host))
        return util::fail(fmt::format("The hostname of {} node {} is neither a host name nor an IP address: {}", role,
                                      number, util::debug_quoted(host)));
    if (auto problem = control_problem(node.ssh_user))
        return util::fail(fmt::format("The ssh_user of {} node {} contains {}: {}", role, number, *problem,
                                      util::debug_quoted(node.ssh_user)));
    return {};
}

util::Status check_node_access(const context::ClusterCredentials& credentials) {
    for (const auto& [role, nodes] : {std::pair<std::string_view, const std::vector<context::NodeCredentials>*>{
                                          "control-plane", &credentials.control_plane_nodes},
                                      {"worker", &credentials.worker_nodes}}) {
        std::size_t number = 0;
        for (const auto& node : *nodes) QV_TRY_VOID(check_node_access(role, ++number, node));
    }
    return {};
}

util::Status check_extra_var_value(std::string_view what, std::string_view value) {
    if (auto problem = problem_of(value))
        return util::fail(fmt::format("Cannot pass the registry settings to Ansible: the {} contains {}", what,
                                      *problem));
    return {};
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
