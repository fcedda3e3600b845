#pragma once
// The `installed-modules` value provider: the modules the platform holds once the installation
// is done (installed by earlier runs, selected now, the system modules, and what these depend
// on or are nested in), as the list {installedModules: [{id, name}, ...]} in deploy order.
#include <optional>

#include <nlohmann/json.hpp>

#include "context/install_context.h"
#include "executors/tasks/product/value_provider/value_provider.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::value_provider {

inline constexpr const char* installed_modules_provider_id = "installed-modules";

// The raw values. The catalogue is loaded afresh from its source on every call (unrendered:
// names are listed as the catalogue text writes them); its load error is returned unchanged,
// and a catalogue that cannot be ordered fails with circular_dependency_error. Selected ids
// that the catalogue lacks are not listed.
util::Result<nlohmann::json> installed_modules_values(const context::InstallContext& context);

class InstalledModulesProvider : public ValueProvider {
public:
    // The `mapping` of the catalogue's declaration of `installed-modules`, none without one.
    explicit InstalledModulesProvider(std::optional<TransformMap> mapping = std::nullopt)
        : mapping_(std::move(mapping)) {}

    util::Result<nlohmann::json> raw_values(const context::InstallContext& context) const override {
        return installed_modules_values(context);
    }
    const std::optional<TransformMap>& transform() const override { return mapping_; }

private:
    std::optional<TransformMap> mapping_;
};

}  // namespace installer_commons::executors::tasks::product::value_provider
