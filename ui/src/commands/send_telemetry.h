#pragma once
// `send_telemetry`: completes the installer's telemetry record with the facts of the
// configuration the front end holds, copies it, and hands the copy to a sink: the data-lake
// sink when the operator agreed, the no-op sink otherwise. Sending happens after the
// installer mutex is released, so a slow collector holds up no other command.
#include <functional>
#include <memory>
#include <vector>

#include "app/installer_state.h"
#include "commands/get_available_modules.h"
#include "commands/invocation.h"
#include "config/config.h"
#include "telemetry/datalake.h"
#include "telemetry/recorder.h"

namespace installer_ui::commands {

// The selected modules ({name, version}) found in the catalogue; empty without a products
// section or when the catalogue cannot be loaded.
std::vector<installer_commons::telemetry::TelemetryBundle> selected_bundles(const installer_commons::config::Config& config,
                                                                          const CatalogueLoader& load);

// Replaces the eight configuration facts of the record: install_kind, provider, vm_count,
// k8s_cluster_size, ssl_option, k8s_version (cleared), domain and bundles.
void apply_install_facts(installer_commons::telemetry::TelemetryEvent& event, const installer_commons::config::Config& config,
                         std::vector<installer_commons::telemetry::TelemetryBundle> bundles);

struct SendTelemetryOptions {
    CatalogueLoader load_catalogue;  // the usual catalogue source when empty
    // The data-lake sink; the build's service address when empty.
    std::function<std::unique_ptr<installer_commons::telemetry::TelemetrySink>()> datalake_sink;
};

// The body over the call's arguments (`event`, `config`, `telemetryEnabled`, already checked
// by the command table); answers through `reply`.
void send_telemetry(const std::shared_ptr<app::InstallerMutex>& mutex, const Json& args,
                    std::shared_ptr<Responder> reply, SendTelemetryOptions options = {});

}  // namespace installer_ui::commands
