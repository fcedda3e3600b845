/*
 * Checks a set of virtual machines over SSH and reports for each one its CPU, memory and storage,
 * or why the probe failed. run_fetch_vm_cluster_resources takes `params` from the call, the reader
 * functions turn it into a typed struct, and fetch_vm_cluster_resources loads the key, builds one
 * record per machine and hands them all to the probes. Failures have two levels: bad arguments, an
 * unreadable key or a failure of the step as a whole rejects the call, while a single machine's
 * failure becomes an entry in the answer.
 */
#include "commands/fetch_vm_cluster_resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/utils/ssh/client.h"
#include "util/files.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_ui::commands {

QV_LOG_TARGET("installer_ui::commands")

namespace {

namespace ssh = installer_commons::installer::utils::ssh;
using nlohmann::json;

std::string type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::discarded: return "nothing";
        // The integer, unsigned and floating-point kinds all end here.
        default: return "a number";
    }
}

// Names the kind of the value but never its content, so a misplaced password does not reach the
// message. A numeric port gives "invalid type for `ssh_port`: a number, expected a string or
// null".
util::Error wrong_type(const std::string& field, const json& value, const std::string& expected) {
    return util::Error("invalid type for `" + field + "`: " + type_name(value) + ", expected " + expected);
}

util::Result<std::string> read_string(const json& value, const std::string& field) {
    if (!value.is_string()) return util::fail(wrong_type(field, value, "a string"));
    return value.get<std::string>();
}

util::Result<std::optional<std::string>> read_optional_string(const json& value, const std::string& field) {
    // Null and an absent field both arrive here as null and mean "not given". An empty string is
    // kept as a value.
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return util::fail(wrong_type(field, value, "a string or null"));
    return std::optional<std::string>(value.get<std::string>());
}

// A machine is either {"hostname":"a"} or the one-element array ["a"]. The index serves the
// messages only and counts from 0, so the second machine is `vm_nodes[1]`.
util::Result<std::string> read_vm_input(const json& value, std::size_t index) {
    const std::string field = "vm_nodes[" + std::to_string(index) + "].hostname";
    if (value.is_array()) {
        if (value.size() != 1)
            return util::fail("invalid length " + std::to_string(value.size()) + " for `vm_nodes[" +
                              std::to_string(index) + "]`, expected an array of 1 element");
        return read_string(value[0], field);
    }
    if (!value.is_object())
        return util::fail(wrong_type("vm_nodes[" + std::to_string(index) + "]", value, "an object with `hostname`"));
    auto it = value.find("hostname");
    if (it == value.end()) return util::fail("missing field `hostname` in `vm_nodes[" + std::to_string(index) + "]`");
    return read_string(*it, field);
}

}  // namespace

util::Result<FetchVmClusterResourcesParams> read_fetch_vm_cluster_resources_params(const json& params) {
    // Both input forms are brought into this order, and the code below reads values[0] to
    // values[4] by position. The required fields must stay the first three, because the check for
    // missing ones stops there.
    static const char* const fields[] = {"vm_nodes", "ssh_user", "ssh_private_key_path", "ssh_private_key_password",
                                         "ssh_port"};
    // The five values in declared order; null stands for an absent optional field.
    json values[5];
    // A default json value is null, so `values` alone cannot tell an absent field from an explicit
    // null. With this array an absent ssh_user is a "missing field", while a null one is a wrong
    // type.
    bool present[5] = {};
    if (params.is_array()) {
        // The array form has no way to omit a field: optional ones must be given as null to reach
        // five.
        if (params.size() != 5)
            return util::fail("invalid length " + std::to_string(params.size()) + ", expected an array of 5 elements");
        for (int i = 0; i < 5; ++i) {
            values[i] = params[i];
            present[i] = true;
        }
    } else if (params.is_object()) {
        for (int i = 0; i < 5; ++i) {
            if (auto it = params.find(fields[i]); it != params.end()) {
                values[i] = *it;
                present[i] = true;
            }
        }
        for (int i = 0; i < 3; ++i)
            if (!present[i]) return util::fail(std::string("missing field `") + fields[i] + "`");
    } else {
        return util::fail(wrong_type("params", params, "an object"));
    }

    FetchVmClusterResourcesParams out;
    if (!values[0].is_array()) return util::fail(wrong_type("vm_nodes", values[0], "an array"));
    // The first bad entry ends the reading. An empty list is accepted here.
    for (std::size_t i = 0; i < values[0].size(); ++i) out.vm_nodes.push_back(QV_TRY(read_vm_input(values[0][i], i)));
    out.ssh_user = QV_TRY(read_string(values[1], "ssh_user"));
    out.ssh_private_key_path = QV_TRY(read_string(values[2], "ssh_private_key_path"));
    if (auto pass = QV_TRY(read_optional_string(values[3], "ssh_private_key_password"))) {
        out.ssh_private_key_password = util::SecretString(*pass);
        // Clears the plain intermediate text once the SecretString has been built.
        util::wipe(*pass);
    }
    out.ssh_port = QV_TRY(read_optional_string(values[4], "ssh_port"));
    return out;
}

// Never fails: whatever is no decimal number up to 65535 gives 22. "2222" gives 2222, "+2222" the
// same; "70000", "22a" and " 22" give 22.
std::uint16_t ssh_port_or_default(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 22;
    std::string_view digits = *text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // Catches a lone "+", and bounds the length, which leading zeros could otherwise stretch
    // without raising the value.
    if (digits.empty() || digits.size() > 16) return 22;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 22;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so the value never exceeds 655359 (65535 * 10 + 9) and cannot
        // overflow.
        if (value > 65535) return 22;
    }
    return static_cast<std::uint16_t>(value);
}

util::Result<nlohmann::ordered_json> fetch_vm_cluster_resources(const FetchVmClusterResourcesParams& params,
                                                                const FetchVmClusterResourcesOptions& options) {
    // 1-2. Port and key path.
    const std::uint16_t port = ssh_port_or_default(params.ssh_port);
    // The expanded path is used for reading alone; messages quote the path as the operator typed
    // it.
    const std::string key_path = ssh::expand_tilde(params.ssh_private_key_path);

    // 3. The key file, once, before any address is looked at.
    const auto key_failure = [&](const std::string& reason) {
        return util::fail("Failed to read SSH private key from '" + params.ssh_private_key_path + "': " + reason);
    };
    auto read = util::read_whole_file(key_path, util::Contents::secret);
    if (!read) return key_failure(read.error().text());
    std::string raw = std::move(*read);
    if (!util::is_valid_utf8(raw)) {
        // This early return needs its own wipe, as the one below is not reached.
        util::wipe(raw);
        return key_failure("the file is not valid UTF-8 text");
    }
    const util::SecretString key_text(raw);
    // From here on the key is used through key_text; the plain buffer is not needed while the
    // probes run.
    util::wipe(raw);

    // 4. One record per machine.
    auto nodes = QV_TRY(vm_cluster::build_vm_addresses(params.vm_nodes, port, params.ssh_user, key_text,
                                                       params.ssh_private_key_password));

    // 5-6. All probes at once.
    auto results = QV_TRY(vm_cluster::fetch_all_vm_resources(std::move(nodes), options.probe));

    // 7. The answer.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    for (const auto& [address, outcome] : results) {
        nlohmann::ordered_json member;
        // A failed machine is an ordinary entry with status "error", so the others still reach the
        // page.
        if (outcome) {
            member["status"] = "success";
            member["resources"] = {{"cpu", outcome->cpu},
                                   {"memory_mb", outcome->memory_mb},
                                   {"storage_mb", outcome->storage_mb},
                                   {"total_memory_mb", outcome->total_memory_mb},
                                   {"total_storage_mb", outcome->total_storage_mb}};
        } else {
            member["status"] = "error";
            member["message"] = outcome.error().message();
            // The cause is derived from the message text, so rewording a probe's messages can
            // change the cause reported here.
            member["cause"] = vm_cluster::probe_failure_cause(outcome.error().message());
        }
        // The address text is the key, so records with equal text would share one member, the
        // later replacing the earlier.
        answer[address.to_string()] = std::move(member);
    }
    QV_DEBUG("checked {} machine(s)", answer.size());
    return answer;
}

std::expected<nlohmann::ordered_json, std::string> run_fetch_vm_cluster_resources(
    const json& arguments, const FetchVmClusterResourcesOptions& options) {
    const std::string prefix = std::string("invalid args `params` for command `") + fetch_vm_cluster_resources_name + "`: ";
    auto it = arguments.is_object() ? arguments.find("params") : arguments.end();
    if (!arguments.is_object() || it == arguments.end())
        return std::unexpected(prefix + "command " + fetch_vm_cluster_resources_name + " missing required key params");
    auto params = read_fetch_vm_cluster_resources_params(*it);
    // Argument errors carry the prefix naming the command and `params`; errors from the run itself
    // are returned as their chain without it.
    if (!params) return std::unexpected(prefix + params.error().message());
    auto answer = fetch_vm_cluster_resources(*params, options);
    if (!answer) return std::unexpected(answer.error().chain());
    return std::move(*answer);
}

}  // namespace installer_ui::commands
