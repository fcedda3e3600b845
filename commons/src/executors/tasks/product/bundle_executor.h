#pragma once
// The product step of the installation ("Bundle", id "bundle"): deploys the catalogue's system
// modules, the selected modules and everything they need onto the cluster, one progress step
// per module. It holds the catalogue as loaded at start-up, unrendered, and never changes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/registry_credentials.h"
#include "executors/executor.h"
#include "executors/tasks/product/bundle.h"

namespace installer_commons::executors::tasks::product {

// helm 4.0.0 or later, an archive from the Helm release server.
ToolRequirement helm_tool();

// The step's input fingerprint: whether there is a products section, then the number and the
// ids of its selection in order; whether the registry credentials resolve (with `overrides`),
// then their host and user name. The password, the products' values, the catalogue, the
// hostname and the installed modules are not inputs.
std::string bundle_input_fingerprint(const config::Config& config, const config::RegistryOverrides& overrides);

class BundleExecutor : public Executor {
public:
    explicit BundleExecutor(Bundle catalogue) : catalogue_(std::move(catalogue)) {}

    const Bundle& catalogue() const { return catalogue_; }

    std::string_view name() const override { return "Bundle"; }
    std::string id() const override { return "bundle"; }
    // Something to deploy: a catalogue with modules and a non-empty selection.
    bool enabled(const context::InstallContext& context) const override;
    util::Status execute(context::InstallContext& context) override;
    // helm, then kubectl.
    std::vector<ToolRequirement> required_tools() const override;
    // The sum of the estimates of the catalogue's top-level modules.
    std::uint64_t estimated_seconds(const context::InstallContext& context) const override;
    // One step per module of the deploy order: id the module id, "Installing <name>", its
    // estimate against the releases already deployed. None when the catalogue cannot be
    // ordered (the run reports that).
    std::vector<ExecutorStep> steps(const context::InstallContext& context) const override;
    bool reports_own_progress() const override { return true; }
    // The product-configuration check, with the process's registry overrides.
    std::optional<ValidationErrors> validate(const context::InstallContext& context) const override;
    // bundle_input_fingerprint with the process's registry overrides.
    std::string input_fingerprint(const context::InstallContext& context) const override;

private:
    Bundle catalogue_;
};

}  // namespace installer_commons::executors::tasks::product
