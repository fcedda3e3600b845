#pragma once
// A source of Helm values computed at deploy time from the configuration and the run state,
// registered in the installation context under its provider id by the product executor.
#include <optional>

#include <nlohmann/json.hpp>

#include "executors/tasks/product/value_provider/value_transforms.h"
#include "util/error.h"

namespace installer_commons::context {
struct InstallContext;
}

namespace installer_commons::executors::tasks::product::value_provider {

class ValueProvider {
public:
    virtual ~ValueProvider() = default;
    // The provider's own data.
    virtual util::Result<nlohmann::json> raw_values(const context::InstallContext& context) const = 0;
    // The mapping of target path to expression that reshapes the raw values, when it has one.
    virtual const std::optional<TransformMap>& transform() const = 0;
    // The values handed to the chart: the raw values, reshaped by the mapping when there is one.
    virtual util::Result<nlohmann::json> provide(const context::InstallContext& context) const;
};

}  // namespace installer_commons::executors::tasks::product::value_provider
