#pragma once
// The installer the application keeps for its whole life: the installation context, the
// executor pipeline (vm, k8s, kubeconfig, bundle), the state store and the telemetry recorder
// (the same record the context holds). Every use is serialised by the application's installer
// mutex; the run loop holds it for its whole run.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/install_context.h"
#include "context/progress.h"
#include "context/store/context_store.h"
#include "executors/executor.h"
#include "telemetry/recorder.h"

namespace installer_commons::installer {

struct Installer {
    context::InstallContext context;
    std::vector<executors::ExecutorPtr> executors;
    std::shared_ptr<context::store::ContextStore> store;
    telemetry::TelemetryRecorder telemetry;
};

}  // namespace installer_commons::installer
