/*
 * Translates the set of selected steps to and from a document list of names. Each element is read
 * by a YAML or JSON reader according to the cursor, and both accept a bare name or the name with
 * an empty payload: a YAML tag or a single-key JSON object. Names and enum values are tied by
 * position in one table, so both must keep the same order.
 */
#include "config/install_step.h"

#include <optional>

namespace installer_commons::config {
namespace {

std::optional<InstallStep> step_named(std::string_view name) {
    const auto& names = install_step_names();
    // The position is the enum value: kubeconfig stands at 2 and becomes InstallStep::kubeconfig.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<InstallStep>(i);
    return std::nullopt;
}

util::Result<InstallStep> named(const doc::Cursor& c, std::string_view name) {
    if (auto step = step_named(name)) return *step;
    return util::fail(c.error(doc::unknown_variant(name, install_step_names())));
}

util::Result<InstallStep> read_yaml_step(const doc::Cursor& c) {
    const auto& n = c.yaml_node();
    // Standard YAML tags such as the one for strings say nothing about the step, so a scalar with
    // one is read by its text like an untagged one.
    bool core_tag = n.tag.starts_with("tag:yaml.org,2002:");
    if (!n.tag.empty() && !core_tag) {
        std::string_view name = n.tag;
        if (name.starts_with("!")) name.remove_prefix(1);
        InstallStep step = QV_TRY(named(c, name));
        if (n.kind != doc::yaml::Node::Kind::Scalar) return util::fail(c.invalid_type("unit"));
        // The tag has already named the step, so the scalar may only be a null: !vm alone or !vm ~
        // passes, !vm yes does not.
        const std::string& t = n.text;
        if (!(t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"))
            return util::fail(c.invalid_value("null"));
        return step;
    }
    if (n.kind == doc::yaml::Node::Kind::Mapping) return util::fail(c.error("invalid type: map, expected a YAML tag starting with '!'"));
    if (n.kind == doc::yaml::Node::Kind::Sequence)
        return util::fail(c.error("invalid type: sequence, expected a YAML tag starting with '!'"));
    return named(c, n.text);
}

util::Result<InstallStep> read_json_step(const doc::Cursor& c) {
    const auto& j = c.json_value();
    if (j.is_string()) return named(c, j.get<std::string>());
    if (j.is_object()) {
        if (j.size() != 1) return util::fail(c.error("invalid value: map, expected map with a single key"));
        auto it = j.begin();
        InstallStep step = QV_TRY(named(c, it.key()));
        // An object with k8s set to null names that step; any other payload is reported at the
        // key's own position.
        if (!it.value().is_null()) return util::fail(c.key(it.key(), it.value()).invalid_type("unit"));
        return step;
    }
    return util::fail(c.invalid_type("string or map"));
}

}  // namespace

const std::vector<std::string_view>& install_step_names() {
    static const std::vector<std::string_view> names{"vm", "k8s", "kubeconfig", "bundle"};
    return names;
}

std::string_view install_step_name(InstallStep step) { return install_step_names()[static_cast<std::size_t>(step)]; }

InstallSteps default_install_steps() {
    return {InstallStep::vm, InstallStep::k8s, InstallStep::kubeconfig, InstallStep::bundle};
}

util::Result<InstallSteps> read_install_steps(const doc::Cursor& c) {
    std::function<util::Result<InstallStep>(const doc::Cursor&)> element = [](const doc::Cursor& e) {
        return e.is_yaml() ? read_yaml_step(e) : read_json_step(e);
    };
    auto steps = QV_TRY(doc::read_list<InstallStep>(c, element));
    // The set drops duplicates and sorts by enum value: bundle, vm, vm becomes vm, bundle. The
    // order in the document is not kept.
    return InstallSteps(steps.begin(), steps.end());
}

doc::Value write_install_steps(const InstallSteps& steps) {
    doc::Sequence names;
    for (InstallStep step : steps) names.push_back(doc::Value::string(std::string(install_step_name(step))));
    return doc::Value::sequence(std::move(names));
}

std::optional<InstallStep> install_step_from_name(std::string_view name) {
    for (auto step : {InstallStep::vm, InstallStep::k8s, InstallStep::kubeconfig, InstallStep::bundle})
        if (install_step_name(step) == name) return step;
    return std::nullopt;
}

}  // namespace installer_commons::config
