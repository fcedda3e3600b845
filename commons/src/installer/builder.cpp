/*
 * Puts together a ready installer from a configuration, a state store and the product catalogue.
 * Building first settles the store and telemetry, then reads the persisted run, picks a
 * configuration and fills the context, and finally parses the catalogue and moves it into the
 * pipeline. An unresolved deployment id or an unreadable persisted run only causes a warning,
 * while a missing configuration or a bad catalogue ends the build with an error.
 */
#include "installer/builder.h"

#include "context/install_context.h"
#include "context/state_dir.h"
#include "context/store/file_store.h"
#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"
#include "executors/tasks/kubernetes_provisioning/create_cluster_settings.h"
#include "executors/tasks/kubernetes_provisioning/kubernetes_provisioning.h"
#include "executors/tasks/kubernetes_provisioning/run_ansible_playbooks.h"
#include "executors/tasks/kubernetes_provisioning/validate_nodes.h"
#include "executors/tasks/product/bundle_executor.h"
#include "executors/tasks/vm_provisioning/vm_provisioning.h"
#include "util/log.h"

namespace installer_commons::installer {

QV_LOG_TARGET("installer_commons::installer::builder");

std::vector<executors::ExecutorPtr> make_pipeline(executors::tasks::product::Bundle catalogue,
                                                  const PipelineOverrides& overrides) {
    namespace tasks = executors::tasks;
    namespace k8s = tasks::kubernetes_provisioning;
    std::vector<executors::ExecutorPtr> pipeline;
    pipeline.push_back(std::make_unique<tasks::vm_provisioning::VmProvisioningExecutor>());
    // Replacing the playbook means spelling out the Kubernetes step's children here, with the
    // replacement text given to the last one. Without an override the step's default constructor
    // chooses its own children.
    if (overrides.cluster_playbook_text) {
        std::vector<executors::ExecutorPtr> children;
        children.push_back(std::make_unique<k8s::CreateClusterSettingsExecutor>());
        children.push_back(std::make_unique<k8s::ValidateNodesExecutor>());
        children.push_back(std::make_unique<k8s::RunAnsiblePlaybooksExecutor>(
            std::string(k8s::provision_cluster_playbook_name), *overrides.cluster_playbook_text));
        pipeline.push_back(std::make_unique<k8s::KubernetesProvisioningExecutor>(std::move(children)));
    } else {
        pipeline.push_back(std::make_unique<k8s::KubernetesProvisioningExecutor>());
    }
    pipeline.push_back(std::make_unique<tasks::kubeconfig::executors::KubeconfigSetupExecutor>());
    pipeline.push_back(std::make_unique<tasks::product::BundleExecutor>(std::move(catalogue)));
    return pipeline;
}

util::Result<Installer> InstallerBuilder::build() && {
    const std::filesystem::path dir =
        state_dir ? context::absolute_state_dir(*state_dir) : context::default_state_dir();
    // A store supplied by the caller wins over a FileStore on dir, but dir still goes into the
    // context below.
    std::shared_ptr<context::store::ContextStore> the_store =
        store ? store : std::make_shared<context::store::FileStore>(dir);
    telemetry::TelemetryRecorder recorder = telemetry ? *telemetry : telemetry::TelemetryRecorder();

    if (auto id = the_store->deployment_id()) {
        recorder.with_event([&](telemetry::TelemetryEvent& e) { e.deployment_id = *id; });
    } else {
        QV_WARN("Could not resolve a stable deployment id ({}); telemetry events for this run will not be "
                "correlatable across the deployment lifecycle.",
                id.error().chain());
    }

    // An unreadable persisted run counts as none: the installer starts as on a first run and
    // the files stay until the next save replaces them.
    std::optional<context::Meta> persisted;
    if (auto loaded = the_store->load()) {
        persisted = std::move(*loaded);
    } else {
        QV_WARN("The persisted installation state could not be read and is ignored: {}", loaded.error().chain());
    }

    // A configuration set on the builder takes precedence over the persisted one. When neither
    // exists the build stops here, before the context is made or the catalogue read.
    std::optional<config::Config> chosen = std::move(config);
    if (!chosen && persisted && persisted->config) chosen = std::move(persisted->config);
    if (!chosen) return util::fail("InstallerBuilder: `config` is required when no persisted state is available");

    context::InstallContext ctx = context::new_install_context(std::move(*chosen), dir);
    // State and step hashes are restored even when the configuration came from the caller. That is
    // what lets step_action compare an earlier completion with the new inputs and refuse a changed
    // one.
    if (persisted) {
        ctx.state = std::move(persisted->data);
        ctx.completed_steps_hashes = std::move(persisted->completed_steps_hashes);
    }
    ctx.telemetry = recorder;

    auto text = executors::tasks::product::read_bundle_catalogue_text();
    if (!text) return util::fail("Failed to load bundle from file: " + text.error().chain());
    auto catalogue = executors::tasks::product::parse_bundle_catalogue(*text);
    if (!catalogue) return util::fail("Failed to load bundle from file: " + catalogue.error().chain());
    // The callback has to run before the next statement, which moves the catalogue into the
    // pipeline.
    if (overrides.on_catalogue) overrides.on_catalogue(*catalogue, *text);

    Installer installer{std::move(ctx), make_pipeline(std::move(*catalogue), overrides), std::move(the_store), recorder};
    return installer;
}

util::Result<Installer> build_installer(const PipelineOverrides& overrides) {
    // This first load is only for the configuration; build() loads the same default directory
    // again for state and hashes. A failed load, no persisted run and a run without a
    // configuration all lead to the default one, so build() always receives a configuration from
    // here.
    context::store::FileStore probe(context::default_state_dir());
    std::optional<config::Config> config;
    if (auto loaded = probe.load(); loaded && *loaded && (*loaded)->config) config = std::move((*loaded)->config);
    InstallerBuilder builder;
    builder.overrides = overrides;
    builder.config = config ? std::move(config) : config::default_config();
    return std::move(builder).build();
}

}  // namespace installer_commons::installer
