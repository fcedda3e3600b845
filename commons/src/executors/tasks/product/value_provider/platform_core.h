#pragma once
// The `platform-core` value provider: the platform's first administrator from the
// configuration's `platform_core` section, under the key `adminUser`. The section's SMTP
// settings are never values (they go into a secret).
#include <optional>

#include <nlohmann/json.hpp>

#include "context/install_context.h"
#include "executors/tasks/product/value_provider/value_provider.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::value_provider {

inline constexpr const char* platform_core_provider_id = "platform-core";

// Null without a `platform_core` section; else {adminUser: null} without an administrator,
// or {adminUser: {username, firstName, lastName, email}}.
nlohmann::json platform_core_values(const context::InstallContext& context);

class PlatformCoreProvider : public ValueProvider {
public:
    explicit PlatformCoreProvider(std::optional<TransformMap> mapping = std::nullopt) : mapping_(std::move(mapping)) {}

    util::Result<nlohmann::json> raw_values(const context::InstallContext& context) const override {
        return platform_core_values(context);
    }
    const std::optional<TransformMap>& transform() const override { return mapping_; }

private:
    std::optional<TransformMap> mapping_;
};

}  // namespace installer_commons::executors::tasks::product::value_provider
