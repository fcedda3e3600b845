#pragma once
// The `cluster-issuer` value provider: how the platform's certificate is issued, from the
// configuration's `cert_manager` section, under the key `certManager`. File paths, the DNS
// credentials and their secret's name stay out of the values.
#include <optional>

#include <nlohmann/json.hpp>

#include "context/install_context.h"
#include "executors/tasks/product/value_provider/value_provider.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::value_provider {

inline constexpr const char* cluster_issuer_provider_id = "cluster-issuer";

// Null without a `cert_manager` section; else {certManager: {type: "manual"}},
// {certManager: {type: "http01", email}} or {certManager: {type: "dns01", email,
// dns01: {type: <provider>, resolver: {route53?: {region, hostedZoneID},
// rfc2136?: {nameserver, tsigKeyName, tsigAlgorithm}}}}}.
nlohmann::json cluster_issuer_values(const context::InstallContext& context);

class ClusterIssuerProvider : public ValueProvider {
public:
    explicit ClusterIssuerProvider(std::optional<TransformMap> mapping = std::nullopt) : mapping_(std::move(mapping)) {}

    util::Result<nlohmann::json> raw_values(const context::InstallContext& context) const override {
        return cluster_issuer_values(context);
    }
    const std::optional<TransformMap>& transform() const override { return mapping_; }

private:
    std::optional<TransformMap> mapping_;
};

}  // namespace installer_commons::executors::tasks::product::value_provider
