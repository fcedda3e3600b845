#pragma once
// The check of a run's configuration against the product catalogue as a whole: the registry
// resolves, the selected modules exist and their dependencies hold no cycle, the domain, the
// platform admin account and the certificate method pass their field rules, and every
// provider and CEL transform that the catalogue names is usable.
#include <expected>
#include <vector>

#include "config/cert_manager_input.h"
#include "config/config.h"
#include "config/config_validation_error.h"
#include "config/registry_credentials.h"
#include "executors/tasks/product/bundle.h"

namespace installer_commons::executors::tasks::product {

// Appends the module's charts in order, then those of each child and its descendants, depth
// first. The pointers refer into the module.
void collect_charts(const BundleDeployer& module, std::vector<const Chart*>& charts);

// Success, or the problems found, in this order: registry, modules, domain, platform admin and
// certificate method, chart secret providers, secret-provider mappings, chart value providers,
// value-provider mappings, chart transforms. `overrides` are the command-line registry cells
// (config::registry_overrides()). The certificate method's HTTP-01 pre-check may block the
// thread on the network for tens of seconds; `http01` holds its timings.
std::expected<void, std::vector<config::ConfigValidationError>> validate_product_config(
    const Bundle& catalogue, const config::Config& config, const config::RegistryOverrides& overrides,
    const config::Http01Options& http01 = {});

}  // namespace installer_commons::executors::tasks::product
