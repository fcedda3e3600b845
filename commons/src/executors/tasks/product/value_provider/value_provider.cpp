/*
 * Fetches the provider's raw values and, when it has a mapping, evaluates that over them and
 * merges the results into them.
 */
#include "executors/tasks/product/value_provider/value_provider.h"

namespace installer_commons::executors::tasks::product::value_provider {

util::Result<nlohmann::json> ValueProvider::provide(const context::InstallContext& context) const {
    nlohmann::json raw = QV_TRY(raw_values(context));
    const auto& mapping = transform();
    if (!mapping) return raw;
    // Binding comes before the move below, since it reads raw.
    cel::Context cel_context = QV_TRY(bind_cel_data(raw));
    return apply_value_transforms(mapping, cel_context, std::move(raw));
}

}  // namespace installer_commons::executors::tasks::product::value_provider
