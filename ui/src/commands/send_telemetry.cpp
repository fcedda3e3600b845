/*
 * Fills the shared telemetry record from the page's configuration and sends a snapshot of it. The
 * arguments are read and the configuration parsed first, so a bad payload is refused without
 * waiting for the installer mutex. The rest runs in the lock callback: find the selected bundles,
 * write the facts into the record, take the snapshot, unlock, then send and answer. The loader and
 * the sink factory come in through the options, with defaults filled in when they are empty.
 */
#include "commands/send_telemetry.h"

#include <string_view>

#include "commands/bodies.h"
#include "context/install_context.h"
#include "executors/tasks/product/bundle.h"
#include "executors/tasks/product/selected_bundles.h"
#include "util/log.h"
#include "util/text.h"

namespace installer_ui::commands {

QV_LOG_TARGET("installer_ui::commands::send_telemetry")

namespace core = installer_commons;
namespace telemetry = installer_commons::telemetry;
using core::config::Config;

namespace {

// Any value other than "failed" and "canceled" counts as complete, so an unknown event name has to
// be refused before this point.
telemetry::TelemetryEventKind event_kind(const Json& text) {
    if (text == "failed") return telemetry::TelemetryEventKind::failed;
    if (text == "canceled") return telemetry::TelemetryEventKind::canceled;
    return telemetry::TelemetryEventKind::complete;
}

}  // namespace

std::vector<telemetry::TelemetryBundle> selected_bundles(const Config& config, const CatalogueLoader& load) {
    // Without a products section the catalogue is not loaded at all.
    if (!config.products) return {};
    auto catalogue = load();
    if (!catalogue) return {};
    auto index = core::executors::tasks::product::index_catalogue_modules(catalogue->bundles);
    return core::executors::tasks::product::collect_selected_bundles(index, config.products->bundles_to_install);
}

void apply_install_facts(telemetry::TelemetryEvent& event, const Config& config,
                         std::vector<telemetry::TelemetryBundle> bundles) {
    // The record outlives a call, so old facts are cleared before new ones are set. After a switch
    // from a full install to an existing cluster, for instance, vm_count and provider would
    // otherwise keep their former values.
    event.install_kind.reset();
    event.provider.reset();
    event.vm_count.reset();
    event.k8s_cluster_size.reset();
    if (config.infrastructure) {
        if (const auto* full = std::get_if<core::config::Infrastructure::FullInstall>(&config.infrastructure->variant)) {
            // In a full install each machine is also a cluster node: 3 masters and 2 workers give
            // 5 for both vm_count and k8s_cluster_size.
            const std::uint64_t machines = full->vm_config.master_count + full->vm_config.worker_count;
            event.install_kind = "full_install";
            event.provider = "virtuozzo";
            event.vm_count = machines;
            event.k8s_cluster_size = machines;
        } else if (const auto* k8s =
                       std::get_if<core::config::Infrastructure::K8sInstallation>(&config.infrastructure->variant)) {
            // Only the cluster size is known here, so provider and vm_count stay unset.
            event.install_kind = "k8s_installation";
            event.k8s_cluster_size =
                k8s->kuberenetes_cluster.control_plane_nodes.size() + k8s->kuberenetes_cluster.worker_nodes.size();
        }
    }
    event.ssl_option.reset();
    if (config.cert_manager) {
        const auto& names = core::config::cert_manager_type_names();
        // The position of the alternative held by the variant picks the name, so the name list
        // must keep the same order as the alternatives.
        event.ssl_option = std::string(names.at(config.cert_manager->method.index()));
    }
    event.k8s_version.reset();
    event.domain.reset();
    if (config.settings.global) {
        std::string domain(core::util::trim(config.settings.global->hostname));
        // A hostname made only of blanks is empty after trimming and leaves the domain unset.
        if (!domain.empty()) event.domain = std::move(domain);
    }
    event.bundles = std::move(bundles);
}

void send_telemetry(const std::shared_ptr<app::InstallerMutex>& mutex, const Json& args, std::shared_ptr<Responder> reply,
                    SendTelemetryOptions options) {
    // `at` throws on a missing key and get<bool> on a wrong type; the body relies on the command
    // table having checked both.
    const auto kind = event_kind(args.at("event"));
    const bool enabled = args.at("telemetryEnabled").get<bool>();
    auto config = core::config::read_config_json(args.at("config"));
    if (!config) {
        reply->reject(Json("Invalid config payload: " + config.error().chain()));
        return;
    }
    // The source of the facts only: never stored, gone with the call.
    auto context = std::make_shared<core::context::InstallContext>(core::context::new_install_context(std::move(*config), ""));
    if (!mutex) {
        QV_ERROR("send_telemetry arrived before the installer was set up");
        reply->reject(Json("The installer is not set up"));
        return;
    }
    if (!options.load_catalogue) options.load_catalogue = [] { return core::executors::tasks::product::load_bundle_catalogue(); };
    if (!options.datalake_sink)
        options.datalake_sink = [] { return std::make_unique<telemetry::DatalakeSink>(telemetry::datalake_endpoint()); };

    // The callback may run after this function has returned, so it captures values and shared
    // pointers, and nothing that refers to `args`.
    mutex->lock([context, kind, enabled, reply, options = std::move(options)](InstallerGuard installer) {
        auto bundles = selected_bundles(context->config, options.load_catalogue);
        telemetry::TelemetryRecorder recorder = (*installer)->telemetry;
        recorder.with_event([&](telemetry::TelemetryEvent& event) { apply_install_facts(event, context->config, std::move(bundles)); });
        // Taken while the lock is held, so the copy has this call's facts. Everything used after
        // the unlock is local or captured, and the installer is not touched again.
        telemetry::TelemetryEvent snapshot = recorder.snapshot();
        installer.unlock();

        std::unique_ptr<telemetry::TelemetrySink> sink;
        // The factory is called only with the operator's consent. Without it the shared record is
        // still updated, but the snapshot goes to the no-op sink.
        if (enabled) sink = options.datalake_sink();
        else sink = std::make_unique<telemetry::NoopSink>();
        sink->send(std::move(snapshot), kind);
        // The page gets null once send has returned; the answer says nothing about delivery.
        reply->resolve(nullptr);
    });
}

// The state may be absent, in which case the body gets a null mutex and rejects the call.
void send_telemetry(std::shared_ptr<CommandContext> ctx, Reply reply) {
    send_telemetry(ctx->app->try_state<app::InstallerMutex>(), ctx->args, std::move(reply));
}

}  // namespace installer_ui::commands
