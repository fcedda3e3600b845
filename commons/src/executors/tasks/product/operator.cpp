/*
 * Reads an operator record from the catalogue. `read_operator` takes the plain fields and keeps
 * the entries they leave over, then `read_deployment_method` decides from those entries alone
 * whether the operator is a Helm chart or a kubectl manifest.
 */
#include "executors/tasks/product/operator.h"

namespace installer_commons::executors::tasks::product {

util::Result<DeploymentMethod> read_deployment_method(const std::vector<reading::KeptEntry>& entries) {
    if (auto location = read_chart_location(entries)) return DeploymentMethod{DeploymentMethod::Helm{std::move(*location)}};
    // The text given exactly once under `key`; none when absent, repeated or not text.
    const auto single_text = [&entries](std::string_view key) -> std::optional<std::string> {
        const reading::KeptEntry* found = nullptr;
        for (const auto& e : entries) {
            if (e.key != key) continue;
            // A repeated `kubectl_yaml_path` counts as absent, so the whole read fails instead of
            // one of the two paths silently winning.
            if (found) return std::nullopt;
            found = &e;
        }
        if (!found || !found->value.yaml_node().is_scalar()) return std::nullopt;
        // Resolving gives the scalar its YAML type: a plain 123 is a number and so is refused as a
        // path.
        doc::Value v = doc::yaml::resolve_scalar(found->value.yaml_node());
        if (v.kind() != doc::Value::Kind::String) return std::nullopt;
        return v.as_string();
    };
    if (auto path = single_text("kubectl_yaml_path")) {
        // A digest is taken as written: a plain one of digits and "e" would resolve as a number.
        std::optional<std::string> sha256;
        // There is no break, so the last scalar wins, and a list or map under this key leaves an
        // earlier value in place. The digits are not checked here but when the manifest is
        // prepared.
        for (const auto& e : entries)
            if (e.key == "kubectl_yaml_sha256" && e.value.yaml_node().is_scalar()) sha256 = e.value.yaml_node().text;
        return DeploymentMethod{DeploymentMethod::Kubectl{std::move(*path), std::move(sha256)}};
    }
    return util::fail("data did not match any variant of untagged enum DeploymentMethod");
}

util::Result<Operator> read_operator(const doc::Cursor& c) {
    // Built once and shared by all calls. Only `values` may be missing. A key claimed here does
    // not reach `kept`, so it cannot take part in choosing the deployment method.
    static const std::vector<doc::Field<Operator>> fields{
        doc::required<Operator, std::string>("name", &Operator::name, reading::read_text),
        doc::required<Operator, std::string>("version", &Operator::version, reading::read_text),
        doc::required<Operator, std::string>("namespace", &Operator::namespace_, reading::read_text),
        reading::optional<Operator, nlohmann::json>("values", &Operator::values, reading::read_free_json),
    };
    std::vector<reading::KeptEntry> kept;
    Operator op = QV_TRY(reading::read_record_with_rest<Operator>(
        c, "Operator", fields, [&kept](const reading::KeptEntry& e) { return keep_entry(kept, e); }));
    auto method = read_deployment_method(kept);
    // The bare message goes through the cursor, because `read_deployment_method` sees only entries
    // and not the record they came from.
    if (!method) return util::fail(c.error(method.error().message()));
    op.deployment_method = std::move(*method);
    return op;
}

}  // namespace installer_commons::executors::tasks::product
