#include "executors/tasks/product/operator.h"

namespace installer_commons::executors::tasks::product {

util::Result<DeploymentMethod> read_deployment_method(const std::vector<reading::KeptEntry>& entries) {
    if (auto location = read_chart_location(entries)) return DeploymentMethod{DeploymentMethod::Helm{std::move(*location)}};
    const reading::KeptEntry* path = nullptr;
    bool twice = false;
    for (const auto& e : entries) {
        if (e.key != "kubectl_yaml_path") continue;
        twice = path != nullptr;
        path = &e;
    }
    if (path && !twice) {
        const auto& node = path->value.yaml_node();
        if (node.is_scalar()) {
            doc::Value v = doc::yaml::resolve_scalar(node);
            if (v.kind() == doc::Value::Kind::String) return DeploymentMethod{DeploymentMethod::Kubectl{v.as_string()}};
        }
    }
    return util::fail("data did not match any variant of untagged enum DeploymentMethod");
}

util::Result<Operator> read_operator(const doc::Cursor& c) {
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
    if (!method) return util::fail(c.error(method.error().message()));
    op.deployment_method = std::move(*method);
    return op;
}

}  // namespace installer_commons::executors::tasks::product
