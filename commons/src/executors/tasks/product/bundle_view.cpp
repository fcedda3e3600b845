/*
 * Walks the module records and builds a plain JSON tree from them, with one small function per
 * record type; `bundle_to_json` and `module_to_json` call each other to go down through the
 * children. The result has to match what the catalogue readers accept, because the deployment
 * parses it again after rendering: a key changed here must change in its reader too. `base_values`
 * is left out, as it is no part of the catalogue text.
 */
#include "executors/tasks/product/bundle_view.h"

#include <string>
#include <variant>

namespace installer_commons::executors::tasks::product {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json value_provider_ref_to_json(const ValueProviderRef& ref) {
    json out = json::object();
    out["id"] = ref.id;
    // An empty transform is written as `{}` and an absent one leaves the member out, so the two
    // stay distinct.
    if (ref.transform) {
        json transform = json::object();
        for (const auto& [path, expression] : *ref.transform) transform[path] = expression;
        out["transform"] = std::move(transform);
    }
    return out;
}

json chart_to_json(const Chart& chart) {
    json out = json::object();
    out["name"] = chart.name;
    out["version"] = chart.version;
    out[std::string(chart.location.key())] = chart.location.text();
    out["values"] = chart.values ? *chart.values : json(nullptr);
    // Set to an empty array before the loop, so that a chart without providers shows `[]` instead
    // of lacking the member.
    out["secret-providers"] = json::array();
    for (const auto& name : chart.secret_providers) out["secret-providers"].push_back(name);
    out["value-providers"] = json::array();
    for (const auto& ref : chart.value_providers) out["value-providers"].push_back(value_provider_ref_to_json(ref));
    out["namespace"] = optional_text(chart.namespace_);
    out["timeout"] = optional_text(chart.timeout);
    return out;
}

json operator_to_json(const Operator& op) {
    json out = json::object();
    out["name"] = op.name;
    out["version"] = op.version;
    out["namespace"] = op.namespace_;
    // Whatever is not Helm is taken as Kubectl, and `std::get` throws on any other alternative, so
    // a new deployment method needs its own branch here.
    if (const auto* helm = std::get_if<DeploymentMethod::Helm>(&op.deployment_method.value))
        out[std::string(helm->location.key())] = helm->location.text();
    else {
        const auto& kubectl = std::get<DeploymentMethod::Kubectl>(op.deployment_method.value);
        out["kubectl_yaml_path"] = kubectl.kubectl_yaml_path;
        if (kubectl.kubectl_yaml_sha256) out["kubectl_yaml_sha256"] = *kubectl.kubectl_yaml_sha256;
    }
    if (op.values) out["values"] = *op.values;
    return out;
}

json module_to_json(const BundleDeployer& module) {
    json out = json::object();
    out["id"] = module.id.to_string();
    out["name"] = module.name;
    out["version"] = module.version;
    out["namespace"] = module.namespace_;
    out["description"] = module.description;
    out["system"] = module.system;
    out["charts"] = json::array();
    for (const auto& chart : module.charts) out["charts"].push_back(chart_to_json(chart));
    out["operators"] = json::array();
    for (const auto& op : module.operators) out["operators"].push_back(operator_to_json(op));
    // Only the reader's default has empty quantities: an explicit record refuses them.
    if (module.resources != Resources{})
        out["resources"] = {{"cpu", module.resources.cpu},
                            {"memory", module.resources.memory},
                            {"storage", module.resources.storage}};
    out["forecast"] = module.forecast ? json(*module.forecast) : json(nullptr);
    out["dependencies"] = json::array();
    for (const auto& id : module.dependencies) out["dependencies"].push_back(id.to_string());
    out["children"] = bundle_to_json(module.children);
    return out;
}

}  // namespace

json bundle_to_json(const std::vector<BundleDeployer>& bundles) {
    // Starting from an array makes a module without children show `[]`, where a default JSON value
    // would be null. The empty list is also where the recursion ends.
    json out = json::array();
    for (const auto& module : bundles) out.push_back(module_to_json(module));
    return out;
}

}  // namespace installer_commons::executors::tasks::product
