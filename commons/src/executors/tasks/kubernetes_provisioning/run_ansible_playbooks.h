#pragma once
// Installs RKE2 on the cluster's nodes by running an embedded Ansible playbook with
// ansible-playbook, which reaches the nodes through the installer's own SSH agent.
//
// One run: a run directory "ansible-work-<playbook>XXXXXX" (0700) under the state directory's
// "ansible_work" (0700) holds hosts.ini (0600) and the playbook; the output of ansible-playbook
// goes to "<playbook>-<run id>.log" in the work directory, which is kept. The run directory is
// removed and the agent stopped on every way out; at the time limit the playbook's whole
// process group is ended first. Ansible's SSH shares one connection per node through a master
// process whose control socket lies in a folder of the run's own, "kelt-ssh-mux-XXXXXX" (0700)
// under the agent's temporary root: on every way out each master there is asked to exit and the
// folder goes (the child watchdog does the same if the installer ends first).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "executors/single_step.h"
#include "util/secret.h"

namespace installer_commons::executors::tasks::kubernetes_provisioning {

// The name of the cluster playbook: it names the playbook file, the run directory and the log.
inline constexpr std::string_view provision_cluster_playbook_name = "provision-cluster";
// The text of the cluster playbook, with its pinned download versions (build settings).
std::string_view provision_cluster_playbook_text();

struct AnsibleRunOptions {
    std::chrono::milliseconds time_limit{std::chrono::minutes(30)};
};

// A fresh cluster-join token: 32 random bytes as 64 lower-case hexadecimal digits.
util::SecretString new_cluster_token();

class RunAnsiblePlaybooksExecutor final : public installer_commons::executors::SingleStepExecutor {
public:
    static constexpr std::string_view display_name = "Provision Kubernetes cluster (RKE2)";
    static constexpr std::string_view step_id = "provision_kubernetes_cluster_rke2";
    static constexpr std::uint64_t estimate_seconds = 1800;

    // Tests pass another playbook text (a smoke play) and a shorter limit.
    RunAnsiblePlaybooksExecutor(std::string playbook_name, std::string_view playbook_text,
                                AnsibleRunOptions options = {})
        : SingleStepExecutor(display_name, step_id),
          playbook_name_(std::move(playbook_name)),
          playbook_text_(playbook_text),
          options_(options) {}

    util::Status execute(context::InstallContext& context) override;
    // ansible (at least 2.16.0), installed with pipx.
    std::vector<ToolRequirement> required_tools() const override;
    std::uint64_t estimated_seconds(const context::InstallContext&) const override { return estimate_seconds; }
    // Over the resolved registry host and user name (the password, the nodes and the playbook
    // stay out).
    std::string input_fingerprint(const context::InstallContext& context) const override;

    const std::string& playbook_name() const { return playbook_name_; }
    std::string_view playbook_text() const { return playbook_text_; }

private:
    std::string playbook_name_;
    std::string_view playbook_text_;
    AnsibleRunOptions options_;
};

}  // namespace installer_commons::executors::tasks::kubernetes_provisioning
