#pragma once
// The parts of a whole install on loopback machines, for the end-to-end tests:
//
// - LoopbackMachines: one real sshd listening on two (or more) loopback addresses, each address
//   one node, behind a ForceCommand wrapper that logs every command with the node's address,
//   answers RKE2's kubeconfig read ("sudo cat /etc/rancher/rke2/rke2.yaml") with a kubeconfig
//   for the loopback Kubernetes API, and runs any other command unchanged (Ansible needs
//   that); the loopback Kubernetes API on the first node's address with a certificate for it.
// - InstallHome: one operator's home and state directory, the recording helm and kubectl
//   first on PATH, a timing wrapper around Debian's ansible-playbook, the smoke play that
//   stands in for the cluster playbook, and the environment for installer-invoke.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "executors/tasks/product/builtin_catalogue.h"
#include "executors/tasks/product/bundle.h"
#include "support/fake_cli.h"
#include "support/kube_api_server.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace qv_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                          fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

inline std::string base64(const std::string& in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        for (int s : {18, 12, 6}) out += alphabet[(v >> s) & 63];
        out += '=';
    }
    return out;
}

class LoopbackMachines {
public:
    struct Options {
        std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3"};
        std::uint16_t port = 0;  // 0: a free port
        // The answer to the installer's machine-resources probe (its command starts "nproc;"):
        // CPUs, memory total and available in kB, disk size and available in bytes, a line each;
        // empty: the probe reads this machine, whose free disk and memory vary with what else runs.
        std::string resources;
    };

    LoopbackMachines() : LoopbackMachines(Options{}) {}
    explicit LoopbackMachines(Options options) : options_(std::move(options)) {
        key_ = sshd_.make_key("id_rsa", qv_test::KeyKind::rsa);
        sshd_.authorize(key_);
        api_ = std::make_unique<qv_test::KubeApiServer>(
            qv_test::KubeApiServer::Options{.listen = options_.hosts.front(), .token = std::string(token)});
        write_file(kubeconfig_file(), kubeconfig_text());
        write_file(node_log(), "");
        write_file(wrapper(),
                   "#!/bin/sh\n"
                   "set -- $SSH_CONNECTION\n"
                   "printf '%s\\t%.200s\\n' \"$3\" \"$SSH_ORIGINAL_COMMAND\" >> '" + node_log().string() + "'\n"
                   "if [ \"$SSH_ORIGINAL_COMMAND\" = 'sudo cat /etc/rancher/rke2/rke2.yaml' ]; then\n"
                   "  exec cat '" + kubeconfig_file().string() + "'\n"
                   "fi\n" +
                       (options_.resources.empty() ? std::string()
                                                   : "case \"$SSH_ORIGINAL_COMMAND\" in nproc\\;*)\n"
                                                     "  printf '%s\\n' '" + options_.resources + "'\n"
                                                     "  exit 0;;\n"
                                                     "esac\n") +
                   "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
                   fs::perms::owner_all);
        sshd_.add_config("ForceCommand " + wrapper().string() + "\n");
        qv_test::SshdFixture::StartOptions start;
        start.listen_host = options_.hosts.front();
        start.extra_listen_hosts.assign(options_.hosts.begin() + 1, options_.hosts.end());
        start.port = options_.port;
        sshd_.start(start);
    }

    static constexpr const char* token = "e2e-cluster-token";

    std::uint16_t port() const { return sshd_.port(); }
    const std::string& user() const { return sshd_.user(); }
    const std::vector<std::string>& hosts() const { return options_.hosts; }
    const qv_test::KeyPair& key() const { return key_; }
    qv_test::KubeApiServer& api() { return *api_; }
    const qv_test::SshdFixture& sshd() const { return sshd_; }
    std::string api_url() const { return api_->url(); }

    // The commands the nodes ran, as "address<TAB>command" (the command cut at 200 bytes).
    std::vector<std::string> node_commands() const {
        std::vector<std::string> out;
        std::istringstream in(qv_test::read_text(node_log()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::size_t count_commands(const std::string& host, const std::string& command) const {
        const auto all = node_commands();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), host + "\t" + command));
    }
    void clear_node_log() const { write_file(node_log(), ""); }

private:
    fs::path wrapper() const { return sshd_.dir() / "node-shell"; }
    fs::path node_log() const { return sshd_.dir() / "node-commands.log"; }
    fs::path kubeconfig_file() const { return sshd_.dir() / "rke2.yaml"; }
    std::string kubeconfig_text() const {
        return "apiVersion: v1\n"
               "kind: Config\n"
               "clusters:\n"
               "- name: default\n"
               "  cluster:\n"
               "    server: " + api_->url() + "\n"
               "    certificate-authority-data: " + base64(api_->ca_pem()) + "\n"
               "contexts:\n"
               "- name: default\n"
               "  context:\n"
               "    cluster: default\n"
               "    user: default\n"
               "current-context: default\n"
               "preferences: {}\n"
               "users:\n"
               "- name: default\n"
               "  user:\n"
               "    token: " + std::string(token) + "\n";
    }

    Options options_;
    qv_test::SshdFixture sshd_;
    qv_test::KeyPair key_;
    std::unique_ptr<qv_test::KubeApiServer> api_;
};

// The built-in catalogue as the tests read it.
inline const installer_commons::executors::tasks::product::Bundle& builtin_catalogue() {
    static const auto catalogue =
        installer_commons::executors::tasks::product::parse_bundle_catalogue(
            installer_commons::executors::tasks::product::builtin_catalogue_text())
            .value();
    return catalogue;
}

inline std::vector<std::string> all_module_ids() {
    std::vector<std::string> ids;
    for (const auto& module : builtin_catalogue().bundles) ids.push_back(module.id.to_string());
    return ids;
}

// "namespace/release version" for every chart of the given modules (a release is named after
// its chart).
inline std::vector<std::string> releases_of(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& module : builtin_catalogue().bundles) {
        if (std::find(ids.begin(), ids.end(), module.id.to_string()) == ids.end()) continue;
        for (const auto& chart : module.charts)
            out.push_back(chart.namespace_.value_or(module.namespace_) + "/" + chart.name + " " + chart.version);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class InstallHome {
public:
    static constexpr const char* registry_host = "registry.e2e.test";
    static constexpr const char* registry_user = "robot-e2e";
    static constexpr const char* registry_password = "Harb0r-e2e-pa55";

    InstallHome() {
        fs::create_directories(home());
        fs::create_directories(state());
        fs::create_directories(play_output());
        // Debian's ansible-playbook behind a wrapper that logs when it started and ended.
        write_file(cli_.bin() / "ansible-playbook",
                   "#!/bin/sh\n"
                   "start=$(date +%s.%N)\n"
                   "/usr/bin/ansible-playbook \"$@\"\n"
                   "rc=$?\n"
                   "echo \"$start $(date +%s.%N)\" >> '" + (dir_.path / "ansible-runs.log").string() + "'\n"
                   "exit $rc\n",
                   fs::perms::owner_all);
        write_file(playbook(),
                   "- name: Smoke play in place of the cluster playbook\n"
                   "  hosts: all\n"
                   "  gather_facts: false\n"
                   "  tasks:\n"
                   "    - name: Each node writes what the installer handed to Ansible\n"
                   "      copy:\n"
                   "        dest: \"" + play_output().string() + "/{{ inventory_hostname }}\"\n"
                   "        content: \"{{ ansible_host }} {{ group_names | join(',') }} {{ harbor_url }} "
                   "{{ harbor_username | default('-') }} {{ install_rke2 | default('-') }} {{ rke2_token | length }} "
                   "{{ lookup('env', 'HARBOR_PASSWORD') | length }}\\n\"\n");
    }

    fs::path home() const { return dir_.path / "home"; }
    fs::path state() const { return dir_.path / "state"; }
    fs::path play_output() const { return dir_.path / "play"; }
    fs::path playbook() const { return dir_.path / "smoke-play.yml"; }
    fs::path operator_kubeconfig() const { return home() / ".kube" / "config"; }
    qv_test::FakeCli& cli() { return cli_; }
    const qv_test::FakeCli& cli() const { return cli_; }
    const fs::path& root() const { return dir_.path; }

    // What each node wrote in the smoke play, by inventory name.
    std::map<std::string, std::string> play_results() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(play_output())) out[e.path().filename()] = qv_test::read_text(e.path());
        return out;
    }
    // The ansible-playbook runs: seconds from start to end.
    std::vector<double> ansible_durations() const {
        std::vector<double> out;
        std::istringstream in(qv_test::read_text(dir_.path / "ansible-runs.log"));
        for (double start, end; in >> start >> end;) out.push_back(end - start);
        return out;
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"PATH", cli_.path_value()},
                {"HOME", home().string()},
                {"INSTALLER_STATE_DIR", state().string()},
                {"INSTALLER_BUNDLE", std::nullopt},
                {"KUBECONFIG_PATH", std::nullopt},
                {"KUBECONFIG", std::nullopt},
                {"INSTALLER_HARBOR_HOST", std::nullopt},
                {"INSTALLER_HARBOR_USERNAME", std::nullopt},
                {"INSTALLER_HARBOR_PASSWORD", std::nullopt},
                {"INSTALLER_MOCK_FAIL", std::nullopt},
                {"SSH_AUTH_SOCK", std::nullopt},
                {"ANSIBLE_CONFIG", std::nullopt},
                {"SPDLOG_LEVEL", "info"}};
    }
    // installer-invoke's options before the command.
    std::vector<std::string> invoke_options() const {
        return {"--cluster-playbook", playbook().string(), "--harbor-host", registry_host, "--harbor-username",
                registry_user, "--harbor-password", registry_password};
    }

private:
    qv_test::TempDir dir_;
    qv_test::FakeCli cli_;
};

// The wizard's document for an install on existing machines: the nodes of `machines`, the
// first a control-plane node and the others workers.
inline json existing_machines_config(const LoopbackMachines& machines, const std::vector<std::string>& modules) {
    json nodes = json::array();
    for (const auto& host : machines.hosts())
        nodes.push_back({{"hostname", host}, {"ssh_port", machines.port()}, {"ssh_user", machines.user()}});
    json workers = json::array();
    for (std::size_t i = 1; i < nodes.size(); ++i) workers.push_back(nodes[i]);
    return {{"settings",
             {{"name", ""},
              {"env", ""},
              {"global", {{"hostname", "platform.e2e.test"}}},
              {"ssh",
               {{"user", machines.user()},
                {"public_key", {{"path", ""}}},
                {"private_key", {{"path", machines.key().private_key.string()}}}}}}},
            {"infrastructure",
             {{"type", "k8s_installation"},
              {"kuberenetes_cluster", {{"control_plane_nodes", json::array({nodes[0]})}, {"worker_nodes", workers}}}}},
            {"products", {{"bundles_to_install", modules}}},
            {"platform_core",
             {{"smtpClient",
               {{"host", "smtp.e2e.test"},
                {"port", 587},
                {"from", "ops@e2e.test"},
                {"username", "mailer"},
                {"password", "Sm7p-e2e-pa55"},
                {"useSsl", false}}},
              {"admin_user",
               {{"username", "admin"}, {"first_name", "Ada"}, {"last_name", "Admin"}, {"email", "admin@e2e.test"}}}}},
            {"cert_manager", {{"type", "http01"}, {"email", "ops@e2e.test"}}},
            {"autoFilledWithMockData", false}};
}

// One line of installer-invoke's standard error that is a progress event, as "id status".
inline std::vector<std::string> progress_events(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() != '{') continue;
        auto e = json::parse(line, nullptr, false);
        if (e.is_object() && e.contains("status") && e.contains("id"))
            out.push_back(e["id"].get<std::string>() + " " + e["status"].get<std::string>());
    }
    return out;
}

}  // namespace qv_e2e
