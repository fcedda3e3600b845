#pragma once
// The bundle step's run over the catalogue: the deep merge of JSON values, and the rendering of
// the catalogue for one run. The catalogue is kept unrendered; every run writes it out as YAML,
// fills its "[[ … ]]" placeholders from a view of the catalogue itself (above all the
// deployment hostname, "[[ values.global.hostname ]]") and reads the result back.
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "context/install_context.h"
#include "executors/tasks/product/bundle.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product::bundles {

// Deep merge into `target`: two objects merge member by member (the source's members win and
// are merged again when both sides are objects); anything else makes the target a copy of the
// source, so arrays are replaced, never concatenated, and a null source clears the target.
void merge_json(nlohmann::json& target, const nlohmann::json& source);

// The template context and the text to render: "bundles", "secret-providers",
// "value-providers" and "values" (the catalogue's values with "global" set from the
// configuration's global section: {"hostname": …}, or null without one).
nlohmann::json catalogue_view(const Bundle& catalogue, const std::optional<config::GlobalApplicationValues>& global);

// Renders the catalogue for a run: the view written as YAML, rendered with "[[ ]]", "[% %]" and
// "[# #]" tags under strict undefined names and without escaping, then read back as a
// catalogue. The errors are the YAML writer's, the template engine's or the catalogue reader's,
// unchanged. A configured hostname must be a valid host name (empty is allowed): it is the
// one text of the configuration that enters the catalogue's text, and nothing in it may change
// the document's structure.
util::Result<Bundle> render_bundle_catalogue(const Bundle& catalogue,
                                             const std::optional<config::GlobalApplicationValues>& global);

// Deploys one module (a copy whose base_values hold the run's merged values) on the cluster
// of the run state.
using ModuleDeployer = std::function<util::Status(const BundleDeployer& module, context::InstallContext& context)>;

// Replaces the context's provider registries by those the rendered catalogue declares: each
// declaration under a built-in id makes that provider (other ids are passed over), and a value
// provider that a chart names without a declaration is made without a mapping.
void build_provider_registries(const Bundle& rendered, context::InstallContext& context);

// The bundle step's work: renders the catalogue, builds the provider registries, and deploys
// the modules of the deploy order one after the other, reporting each module as started, then
// completed or failed (error: the outermost message; detail: the whole chain). The first
// failure ends the run with that error.
util::Status run_bundles(const Bundle& catalogue, context::InstallContext& context, const ModuleDeployer& deploy);

}  // namespace installer_commons::executors::tasks::product::bundles
