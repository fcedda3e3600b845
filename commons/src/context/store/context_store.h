#pragma once
// Where the installer keeps its configuration and run state between runs. The installer's
// mutex serialises every caller; the store has no lock of its own.
#include <optional>
#include <string>

#include "context/install_context.h"
#include "context/state.h"
#include "util/error.h"

namespace installer_commons::context::store {

class ContextStore {
public:
    virtual ~ContextStore() = default;
    virtual std::string debug() const = 0;
    // Writes config.yaml from the context's configuration, then meta.yaml with status in_progress.
    virtual util::Status save_config(const InstallContext& context) = 0;
    // Nothing when no run is stored; the stored run (with its configuration when one reads).
    virtual util::Result<std::optional<Meta>> load() = 0;
    // Whether meta.yaml exists; false also when that cannot be told.
    virtual bool has_state() = 0;
    // Removes meta.yaml.
    virtual util::Status clear_state() = 0;
    // Rewrites meta.yaml with the given status, when it exists.
    virtual util::Status mark_completed(const InstallContext& context) = 0;
    virtual util::Status mark_failed(const InstallContext& context) = 0;
    // The stable id of this state directory, made at the first call.
    virtual util::Result<std::string> deployment_id() = 0;
};

}  // namespace installer_commons::context::store
