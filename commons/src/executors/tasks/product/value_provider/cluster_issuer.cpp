/*
 * Turns the configured certificate method into Helm values by visiting its variant, with one
 * overload for each kind of method. The DNS form nests a resolver object built by a separate
 * helper.
 */
#include "executors/tasks/product/value_provider/cluster_issuer.h"

#include <string>
#include <variant>

namespace installer_commons::executors::tasks::product::value_provider {
namespace {

using config::CertManagerInput;

// The two blocks are tested independently: a resolver with both gives two keys, and one with
// neither gives an empty object, not null.
nlohmann::json resolver_values(const config::Dns01Resolver& resolver) {
    nlohmann::json out = nlohmann::json::object();
    if (resolver.route53)
        out["route53"] = {{"region", resolver.route53->region}, {"hostedZoneID", resolver.route53->hosted_zone_id}};
    if (resolver.rfc2136)
        out["rfc2136"] = {{"nameserver", resolver.rfc2136->nameserver},
                          {"tsigKeyName", resolver.rfc2136->tsig_key_name},
                          {"tsigAlgorithm", resolver.rfc2136->tsig_algorithm}};
    return out;
}

// std::visit needs an overload for every alternative, so a method added to the configuration does
// not compile until it is handled here.
struct IssuerValues {
    nlohmann::json operator()(const CertManagerInput::Manual&) const { return {{"type", "manual"}}; }
    nlohmann::json operator()(const CertManagerInput::Http01& http01) const {
        return {{"type", "http01"}, {"email", http01.email}};
    }
    nlohmann::json operator()(const CertManagerInput::Dns01& dns01) const {
        return {{"type", "dns01"},
                {"email", dns01.email},
                {"dns01",
                 {{"type", std::string(config::dns01_provider_name(dns01.provider))},
                  {"resolver", resolver_values(dns01.resolver)}}}};
    }
};

}  // namespace

nlohmann::json cluster_issuer_values(const context::InstallContext& context) {
    const auto& section = context.config.cert_manager;
    // The nullptr becomes a JSON null, which differs from an empty object.
    if (!section) return nullptr;
    return {{"certManager", std::visit(IssuerValues{}, section->method)}};
}

}  // namespace installer_commons::executors::tasks::product::value_provider
