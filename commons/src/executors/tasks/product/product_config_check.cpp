/*
 * Checks a configuration together with the product catalogue and gathers the problems in one list
 * instead of stopping at the first. `validate_product_config` runs its numbered checks in a fixed
 * order, and each appends to the same `errors`, so moving a block changes the order callers see.
 * `collect_charts` flattens the module tree once into pointers into the catalogue, which the chart
 * checks then walk, so the catalogue must stay unchanged meanwhile. Configuration sections that
 * are absent skip their check and are not reported as missing.
 */
#include "executors/tasks/product/product_config_check.h"

#include <algorithm>

#include "config/validation/config_errors.h"
#include "config/validation/domain.h"
#include "config/validation/provider_transforms.h"
#include "config/validation/smtp.h"
#include "executors/tasks/product/bundle_index.h"
#include "executors/tasks/product/deploy_order.h"

namespace installer_commons::executors::tasks::product {

namespace {

using config::ConfigValidationError;
using config::validation::FieldError;
using config::validation::FieldErrorMap;
using Errors = std::vector<ConfigValidationError>;

// Taking the table by array reference lets N be deduced, so an id table can grow without a change
// here.
template <std::size_t N>
bool is_one_of(const std::string& id, const std::string_view (&ids)[N]) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// Takes `from` by value so that its elements can be moved out; a temporary or a `std::move`d list
// is handed over without copying the errors.
void append(Errors& to, Errors from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Describes a failed minimum length of 1. The callers below use it just for empty strings, so
// `value` is then "".
FieldError length_error(const std::string& value) {
    return FieldError{"length", std::nullopt, {{"min", 1}, {"value", value}}};
}

// An empty map means that the account passed. The four fields are tested independently, so one
// call can report several of them. For the three names only emptiness is tested.
FieldErrorMap check_admin_user(const config::AdminUserValues& admin) {
    FieldErrorMap map;
    if (admin.username.empty()) map.add("username", length_error(admin.username));
    if (admin.first_name.empty()) map.add("first_name", length_error(admin.first_name));
    if (admin.last_name.empty()) map.add("last_name", length_error(admin.last_name));
    if (!config::validation::is_valid_email(admin.email))
        map.add("email", FieldError{"email", std::nullopt, {{"value", admin.email}}});
    return map;
}

}  // namespace

void collect_charts(const BundleDeployer& module, std::vector<const Chart*>& charts) {
    // Pre-order walk with an explicit stack, so that deep nesting stays off the call stack.
    std::vector<const BundleDeployer*> pending{&module};
    while (!pending.empty()) {
        const BundleDeployer* m = pending.back();
        pending.pop_back();
        for (const auto& chart : m->charts) charts.push_back(&chart);
        // Children are pushed in reverse so that the first is popped first. For a root with
        // children A and B, where A has a child A1, the stack goes [root], [B, A], [B, A1], [B],
        // and the charts come out in the order root, A, A1, B.
        for (auto it = m->children.rbegin(); it != m->children.rend(); ++it) pending.push_back(&*it);
    }
}

std::expected<void, Errors> validate_product_config(const Bundle& catalogue, const config::Config& config,
                                                    const config::RegistryOverrides& overrides,
                                                    const config::Http01Options& http01) {
    Errors errors;
    const auto& settings = config.settings;

    // 1. The registry must resolve to a host.
    if (!config::resolve_registry_credentials(settings.harbor, overrides))
        errors.emplace_back(ConfigValidationError::MissedHarborConfig{});

    // 2. Selected modules, once the dependencies are known to hold no cycle.
    auto index = index_bundles(catalogue.bundles);
    // The outcomes exclude each other: while the catalogue holds a cycle or a module that cannot
    // be ordered, the selected ids are not looked up, so an unknown id is reported only once that
    // is resolved.
    if (!index) {
        errors.emplace_back(ConfigValidationError::CircularBundleDependency{index.error()});
    } else if (auto unorderable = unorderable_module(*index)) {
        // A module that needs one of its own descendants: no dependency cycle, but no order either.
        errors.emplace_back(ConfigValidationError::CircularBundleDependency{*unorderable});
    } else if (config.products) {
        for (const auto& id : config.products->bundles_to_install)
            if (!find_bundle(*index, id)) errors.emplace_back(ConfigValidationError::UnknownBundle{id});
    }

    // 3. The deployment domain.
    if (settings.global) {
        // The hostname has its own check here, and the same text is passed to the certificate
        // check further down.
        auto map = config::validation::validate_domain(settings.global->hostname);
        if (!map.is_empty()) append(errors, config::validation::field_errors_to_config_errors(map));
    }

    // 4 and 5. The platform admin account, then the certificate method.
    Errors sections;
    // The account's errors are nested under "admin_user", so that an error on "email", for
    // example, is reported as part of that account and not as a field of the section itself.
    if (config.platform_core) {
        FieldErrorMap map;
        if (config.platform_core->admin_user)
            map.add_nested("admin_user", check_admin_user(*config.platform_core->admin_user));
        if (!map.is_empty()) append(sections, config::validation::field_errors_to_config_errors(map));
    }
    // This runs even without a global section, in which case the hostname is passed as an empty
    // string. A returned map means problems were found; no map means the section passed.
    if (config.cert_manager) {
        auto map = config::validate_cert_manager_input(
            *config.cert_manager, settings.global ? settings.global->hostname : std::string(), config.infrastructure,
            settings.ssh, http01);
        if (map) append(sections, config::validation::field_errors_to_config_errors(*map));
    }
    append(errors, std::move(sections));

    std::vector<const Chart*> charts;
    // Covers the whole catalogue, nested modules included, so a faulty chart is reported even when
    // its module is not selected for this run.
    for (const auto& module : catalogue.bundles) collect_charts(module, charts);

    // 6. Secret providers named by the charts: built in, and declared by the catalogue.
    for (const Chart* chart : charts) {
        // Each use is reported, so the same unknown name on two charts gives two errors.
        for (const auto& name : chart->secret_providers) {
            // The order of the tests decides the kind of error. A name that is not built in is
            // unknown, even if the catalogue declares it; only a built-in name can be reported as
            // lacking its declaration. An empty name always counts as unknown.
            if (name.empty() || !is_one_of(name, builtin_secret_provider_ids))
                errors.emplace_back(ConfigValidationError::UnknownSecretProvider{name});
            else if (!catalogue.secret_providers.contains(name))
                errors.emplace_back(ConfigValidationError::MissedSecretProviderConfig{name});
        }
    }

    // 7. Secret-provider mappings.
    for (const auto& [name, provider] : catalogue.secret_providers)
        if (provider.secret.mapping)
            append(errors, config::validation::transform_errors_to_config_errors(
                               "secret-provider." + name, config::validation::validate_transform_map(*provider.secret.mapping)));

    // 8. Value providers named by the charts: the built-in ids only.
    for (const Chart* chart : charts)
        for (const auto& ref : chart->value_providers)
            if (ref.id.empty() || !is_one_of(ref.id, builtin_value_provider_ids))
                errors.emplace_back(ConfigValidationError::UnknownValueProvider{ref.id});

    // 9. Value-provider mappings.
    for (const auto& [name, provider] : catalogue.value_providers)
        if (provider.mapping)
            append(errors, config::validation::transform_errors_to_config_errors(
                               "value-provider." + name, config::validation::validate_transform_map(*provider.mapping)));

    // 10. Transforms on the charts' value-provider references.
    for (const Chart* chart : charts)
        for (const auto& ref : chart->value_providers)
            if (ref.transform)
                append(errors, config::validation::transform_errors_to_config_errors(
                                   "chart." + chart->name + ".value-provider",
                                   config::validation::validate_transform_map(*ref.transform)));

    // A failure therefore holds at least one error, and a caller need not handle an empty list.
    if (errors.empty()) return {};
    return std::unexpected(std::move(errors));
}

}  // namespace installer_commons::executors::tasks::product
