#pragma once
// Assembles the one Installer of the process: state store, telemetry recorder with the
// deployment id, installation context with the persisted run, product catalogue and the
// executor pipeline (vm, k8s, kubeconfig, bundle).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "context/store/context_store.h"
#include "executors/executor.h"
#include "executors/tasks/product/bundle.h"
#include "installer/installer.h"
#include "telemetry/recorder.h"
#include "util/error.h"

namespace installer_commons::installer {

// Test-support programs only (never a user setting): what the whole-install tests put in
// place of built-in parts that need real machines.
struct PipelineOverrides {
    // The cluster playbook's text in place of the embedded one; the text must outlive the
    // installer.
    std::optional<std::string_view> cluster_playbook_text;
    // Shown the catalogue the installer is built with and the text it was read from, before the
    // catalogue moves into the product step (the window keeps the module list made of it).
    std::function<void(const executors::tasks::product::Bundle&, std::string_view text)> on_catalogue;
};

struct InstallerBuilder {
    std::optional<config::Config> config;
    std::optional<std::filesystem::path> state_dir;
    std::shared_ptr<context::store::ContextStore> store;
    std::optional<telemetry::TelemetryRecorder> telemetry;
    PipelineOverrides overrides;

    util::Result<Installer> build() &&;
};

// The four executors in pipeline order, the catalogue moved into the product executor.
std::vector<executors::ExecutorPtr> make_pipeline(executors::tasks::product::Bundle catalogue,
                                                  const PipelineOverrides& overrides = {});

// Chooses the configuration (the persisted one, else the default) from the default state
// directory and builds the installer with it.
util::Result<Installer> build_installer(const PipelineOverrides& overrides = {});

}  // namespace installer_commons::installer
