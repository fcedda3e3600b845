#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"

#include <langinfo.h>
#include <locale.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <variant>

#include "config/overrides.h"
#include "config/registry_credentials.h"
#include "executors/input_encoding.h"
#include "executors/tasks/kubernetes_provisioning/inventory.h"
#include "executors/tasks/product/models/helm_client.h"
#include "installer/utils/ssh/agent_scope.h"
#include "installer/utils/ssh/known_hosts.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/private_dir.h"
#include "util/ssh_mux.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

QV_LOG_TARGET("installer_commons::executors::tasks::kubernetes_provisioning::run_ansible_playbooks")

namespace {

namespace fs = std::filesystem;
namespace ssh = installer::utils::ssh;

constexpr std::string_view work_directory_name = "ansible_work";
constexpr std::string_view run_directory_prefix = "ansible-work-";

util::Error caused(std::string prefix, const util::Error& cause) { return util::Error(prefix + cause.chain()); }

util::Status create_work_directory(const fs::path& work) {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (!ec) fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return util::fail(ec.message());
    return {};
}

// The key files that single nodes name besides the settings' key, each once.
std::vector<fs::path> node_key_files(const context::ClusterCredentials& nodes) {
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    for (const auto* list : {&nodes.control_plane_nodes, &nodes.worker_nodes})
        for (const auto& node : *list)
            if (const auto* key = std::get_if<context::PrivateKeyPath>(&node.authentication))
                if (seen.insert(key->path).second) files.push_back(key->path);
    return files;
}

// Whether the locale that the installer's environment names is installed and UTF-8:
// ansible-playbook stops at start under any other ("could not initialize the preferred locale").
bool environment_locale_is_usable_utf8() {
    const locale_t locale = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return false;
    const std::string_view codeset = ::nl_langinfo_l(CODESET, locale);
    const bool utf8 = codeset == "UTF-8";
    ::freelocale(locale);
    return utf8;
}

std::string optional_code(const std::optional<int>& code) {
    return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

// Overwrites the environment entries that carry a secret when the run is over.
struct WipedEnvironment {
    std::vector<std::pair<std::string, std::string>>& entries;
    ~WipedEnvironment() {
        for (auto& [name, value] : entries) util::wipe(value);
    }
};

}  // namespace

util::SecretString new_cluster_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 64> text{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    util::SecretString token(std::string_view(text.data(), text.size()));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    OPENSSL_cleanse(text.data(), text.size());
    return token;
}

util::Status RunAnsiblePlaybooksExecutor::execute(context::InstallContext& context) {
    QV_INFO("Starting Ansible playbook execution for Kubernetes provisioning...");
    if (!context.state.credentials) return util::fail("Missing cluster credentials in context");
    const context::ClusterCredentials nodes = *context.state.credentials;

    auto registry = config::resolve_registry_credentials(context.config.settings.harbor, config::registry_overrides());
    if (!registry) return util::fail("Missing Harbor configuration");
    const bool registry_login = !registry->username.empty() || !registry->password.empty();

    // Nothing from the configuration may change what Ansible reads: checked before any file
    // is written (or the values are logged).
    QV_TRY_VOID(check_inventory_values(nodes));
    QV_TRY_VOID(check_extra_var_value("registry host", registry->host));
    QV_TRY_VOID(check_extra_var_value("registry user name", registry->username));
    QV_INFO("Using Harbor registry: {} (username: {})", registry->host, registry->username);
    if (!context.ssh_manager) return util::fail("Missing SSH settings in context");
    const auto& manager = *context.ssh_manager;
    // Ansible's SSH checks host keys against the installer's own record, strictly, so a key
    // that changed since the nodes were validated is refused.
    fs::path known_hosts = manager.known_hosts_file();
    if (known_hosts.empty() && !context.state_dir.empty())
        known_hosts = ssh::KnownHostsStore::file_in_state_dir(context.state_dir);
    auto host_key_args = ssh::ansible_host_key_args(known_hosts);
    if (!host_key_args) return util::fail(caused("Failed to write inventory file: ", host_key_args.error()));

    if (context.state_dir.empty()) return util::fail("Failed to create work directory: no state directory");
    const fs::path work = fs::path(context.state_dir) / work_directory_name;
    if (auto created = create_work_directory(work); !created)
        return util::fail(caused("Failed to create work directory: ", created.error()));
    auto run_dir = util::create_private_directory(work, std::string(run_directory_prefix) + playbook_name_);
    if (!run_dir) return util::fail(caused("Failed to create ansible run directory: ", run_dir.error()));
    // The inventory (with the cluster-join token) and the playbook go on every way out.
    util::DirectoryRemoval run_dir_removal(*run_dir);
    std::string run_id = run_dir->filename().string();
    if (!util::is_valid_utf8(run_id)) run_id = std::string(run_directory_prefix) + playbook_name_;

    auto agent = ssh::AgentScope::start(manager, node_key_files(nodes));
    if (!agent) return util::fail(agent.error());
    auto access = ssh::ansible_agent_access(agent->socket_path());
    if (!access) return util::fail(caused(std::string(ssh::kAgentStartFailure), access.error()));
    // Ansible's SSH logs in once per node and runs every later task over that connection, kept
    // by a master process in a session of its own, out of reach of the playbook's process group.
    // Its socket would let anyone in without a key, so the masters go with the run: their sockets
    // in a folder of its own (short, under the agent's temporary root), and every master in it is
    // ended on every way out (and by the child watchdog, should the installer end first).
    auto masters = util::ssh_mux::MasterFolder::create(ssh::agent_temp_root(), util::ssh_mux::control_folder_prefix);
    if (!masters) return util::fail(caused("Failed to create the ssh control folder: ", masters.error()));
    auto control_env = ssh::ansible_control_path_env(masters->path());
    if (!control_env) return util::fail(caused("Failed to create the ssh control folder: ", control_env.error()));

    // The join token is made once per installation and kept in the run state (meta.yaml,
    // owner-only), so that a rerun joins the nodes to the same cluster. A new token is saved
    // before any node can be given it: a run that ends before the store's next save (the
    // window closed during the playbook) must not leave nodes joined with a token that the
    // next run does not know.
    if (!context.state.rke2_token) {
        context.state.rke2_token = new_cluster_token();
        if (context.save_run_state) {
            if (auto saved = context.save_run_state(context); !saved)
                return util::fail(caused("Failed to save the cluster-join token: ", saved.error()));
        }
    }

    // Each node is offered its own key only: an agent that offers all its keys to every node
    // passes a machine's login limit (sshd's MaxAuthTries) before the later nodes' keys. ssh
    // picks the agent's key by the public key of the node's file in the run directory.
    std::map<fs::path, std::string> identity_args;
    for (const auto& key_file : node_key_files(nodes)) {
        const auto line = agent->public_key_line(key_file);
        if (!line) continue;
        const fs::path public_file = *run_dir / ("node-key-" + std::to_string(identity_args.size() + 1) + ".pub");
        if (auto written = util::write_file_atomically(public_file, *line + "\n"); !written)
            return util::fail(caused("Failed to write inventory file: ", written.error()));
        auto args = ssh::ansible_identity_args(public_file);
        if (!args) return util::fail(caused("Failed to write inventory file: ", args.error()));
        identity_args.emplace(key_file, std::move(*args));
    }
    // Each node's own options: its control socket in the run's folder, and its own key.
    const auto own_options = [&](const context::NodeCredentials& node) -> std::string {
        std::string options =
            ssh::ansible_control_path_arg(masters->path(), node.hostname, node.ssh_port, node.ssh_user);
        const auto* key = std::get_if<context::PrivateKeyPath>(&node.authentication);
        const auto found = key ? identity_args.find(key->path) : identity_args.end();
        if (found != identity_args.end()) options += " " + found->second;
        return options;
    };

    const fs::path inventory_path = *run_dir / "hosts.ini";
    {
        const auto inventory = write_inventory(nodes, access->ssh_common_args + " " + *host_key_args,
                                               *context.state.rke2_token, own_options);
        if (auto written = util::write_file_atomically(inventory_path, inventory.expose()); !written)
            return util::fail(caused("Failed to write inventory file: ", written.error()));
    }
    QV_INFO("Ansible inventory file created at: {}", inventory_path.string());

    const fs::path playbook_path = *run_dir / playbook_name_;
    if (auto written = util::write_file_atomically(playbook_path, playbook_text_); !written)
        return util::fail(caused("Failed to write playbook file: ", written.error()));

    const fs::path log_path = work / (playbook_name_ + "-" + run_id + ".log");
    auto log = util::OutputFile::create(log_path);
    if (!log) return util::fail("Failed to create log file: " + log.error());
    QV_INFO("Executing Ansible playbook: {}", playbook_path.string());
    QV_INFO("Logs can be found at: {}", log_path.string());
    QV_INFO("This may take up to 30 minutes...");

    nlohmann::ordered_json extra_vars = nlohmann::ordered_json::object();
    extra_vars["harbor_url"] = registry->host;
    if (registry_login) extra_vars["harbor_username"] = registry->username;
    if (context.state.rke2_cloud_init_enabled && playbook_name_ == provision_cluster_playbook_name)
        extra_vars["install_rke2"] = !*context.state.rke2_cloud_init_enabled;

    const auto program = product::models::find_executable("ansible-playbook");
    if (!program) return util::fail("Failed to execute ansible-playbook: No such file or directory");
    util::ChildCommand command;
    command.program = program->string();
    command.args = {"-i", inventory_path.string(), playbook_path.string(), "--extra-vars", extra_vars.dump(), "-v"};
    WipedEnvironment wiped{command.env};
    // The password reaches the playbook only through its environment.
    if (registry_login) command.env.emplace_back("HARBOR_PASSWORD", std::string(registry->password.expose()));
    command.env.emplace_back(access->auth_sock.name, access->auth_sock.value);
    for (auto& entry : *control_env) command.env.push_back(std::move(entry));
    // A host-key checking switched off in the operator's environment would come before the
    // inventory's options on ssh's command line, and ssh takes the first.
    command.env.emplace_back("ANSIBLE_HOST_KEY_CHECKING", "True");
    // The operator's locale when it is installed and UTF-8, else the one every system has.
    if (!environment_locale_is_usable_utf8()) command.env.emplace_back("LC_ALL", "C.UTF-8");
    command.time_limit = options_.time_limit;
    command.output_fd = log->fd();

    auto run = util::run_child(command);
    // The playbook and everything in its process group have ended (at the time limit, the
    // group was killed): the connection masters go now, then the agent.
    masters->release();
    agent->release();
    if (!run) {
        switch (run.error().kind) {
        case util::ChildError::Kind::TimedOut:
            QV_ERROR("Ansible playbook execution timed out after 30 minutes!");
            return util::fail(
                "Ansible playbook execution timed out after 30 minutes. This might indicate network issues or stuck "
                "tasks.");
        case util::ChildError::Kind::OutputHandle:
            return util::fail("Failed to clone log file handle: " + run.error().system_text);
        case util::ChildError::Kind::Start:
            return util::fail("Failed to execute ansible-playbook: " + run.error().system_text);
        }
    }
    if (!run->success()) {
        const std::string code = optional_code(run->exit_code);
        QV_ERROR("Ansible playbook execution failed!");
        QV_ERROR("Exit code: {}", code);
        QV_ERROR("Check the logs at {} for details.", log_path.string());
        return util::fail("Ansible playbook execution failed with exit code: " + code + ". Check the logs at " +
                          log_path.string() + " for details.");
    }
    QV_INFO("Ansible playbook executed successfully!");
    QV_INFO("✓ Kubernetes cluster provisioning completed successfully!");
    return {};
}

std::vector<ToolRequirement> RunAnsiblePlaybooksExecutor::required_tools() const {
    ToolRequirement ansible;
    ansible.name = "ansible";
    ansible.version_args = {"--version"};
    ansible.min_version = "2.16.0";
    ansible.install = ToolRequirement::InstallCommand{"pipx install --include-deps ansible"};
    return {std::move(ansible)};
}

std::string RunAnsiblePlaybooksExecutor::input_fingerprint(const context::InstallContext& context) const {
    auto credentials =
        config::resolve_registry_credentials(context.config.settings.harbor, config::registry_overrides());
    FingerprintEncoder buffer;
    buffer.tag(credentials.has_value());
    if (credentials) encode_credential_pair(*credentials, buffer);
    return installer_commons::executors::input_fingerprint(buffer.take());
}

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
