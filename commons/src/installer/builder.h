#pragma once
// Assembles the one Installer of the process: state store, telemetry recorder with the
// deployment id, installation context with the persisted run, product catalogue and the
// executor pipeline (vm, k8s, kubeconfig, bundle).
#include <filesystem>
#include <memory>
#include <optional>

#include "config/config.h"
#include "context/store/context_store.h"
#include "executors/executor.h"
#include "executors/tasks/product/bundle.h"
#include "installer/installer.h"
#include "telemetry/recorder.h"
#include "util/error.h"

namespace installer_commons::installer {

struct InstallerBuilder {
    std::optional<config::Config> config;
    std::optional<std::filesystem::path> state_dir;
    std::shared_ptr<context::store::ContextStore> store;
    std::optional<telemetry::TelemetryRecorder> telemetry;

    util::Result<Installer> build() &&;
};

// The four executors in pipeline order, the catalogue moved into the product executor.
std::vector<executors::ExecutorPtr> make_pipeline(executors::tasks::product::Bundle catalogue);

// Chooses the configuration (the persisted one, else the default) from the default state
// directory and builds the installer with it.
util::Result<Installer> build_installer();

}  // namespace installer_commons::installer
