#pragma once
// The check of a run's configuration against the product catalogue as a whole: the registry
// resolves, the selected modules exist and their dependencies hold no cycle, the domain, the
// platform admin account and the certificate method pass their field rules, and every
// provider and CEL transform that the catalogue names is usable.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_validation_error.h"
#include "config/registry_credentials.h"
#include "config/validation/field_errors.h"
#include "executors/tasks/product/bundle.h"

namespace installer_commons::executors::tasks::product {

// Checks that live beside the SMTP and certificate-method settings and are handed in by the
// caller. A check left empty is reported as a problem of its section (InvalidConfiguration),
// never as a pass.
struct ProductCheckServices {
    // The e-mail address rule.
    std::function<bool(std::string_view)> is_valid_email;
    // The certificate-method check: settings, deployment domain (empty without `global`),
    // infrastructure and SSH settings (each none when the configuration lacks it). It may
    // block its thread on the network.
    std::function<config::validation::FieldErrorMap(const config::CertManagerInput&, const std::string& hostname,
                                                     const std::optional<config::Infrastructure>&,
                                                     const std::optional<config::SshConfig>&)>
        validate_cert_manager_input;
};

// Appends the module's charts in order, then those of each child and its descendants, depth
// first. The pointers refer into the module.
void collect_charts(const BundleDeployer& module, std::vector<const Chart*>& charts);

// Success, or the problems found, in this order: registry, modules, domain, platform admin and
// certificate method, chart secret providers, secret-provider mappings, chart value providers,
// value-provider mappings, chart transforms. `overrides` are the command-line registry cells.
std::expected<void, std::vector<config::ConfigValidationError>> validate_product_config(
    const Bundle& catalogue, const config::Config& config, const config::RegistryOverrides& overrides,
    const ProductCheckServices& services);

}  // namespace installer_commons::executors::tasks::product
