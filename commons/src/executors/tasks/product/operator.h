#pragma once
// The Kubernetes operators a module needs, each installed either as a Helm chart from a chart
// location or from a manifest file applied with kubectl.
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "executors/tasks/product/chart.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product {

struct DeploymentMethod {
    struct Helm {
        ChartLocation location;
        bool operator==(const Helm&) const = default;
    };
    struct Kubectl {
        // Path of the manifest on the installer's machine, or an https URL.
        std::string kubectl_yaml_path;
        // The manifest's SHA-256 (64 hexadecimal digits): required for a URL, checked for a
        // file when given.
        std::optional<std::string> kubectl_yaml_sha256;
        bool operator==(const Kubectl&) const = default;
    };
    std::variant<Helm, Kubectl> value;
    bool operator==(const DeploymentMethod&) const = default;
};

struct Operator {
    std::string name;
    std::string version;
    std::string namespace_;
    std::optional<nlohmann::json> values;
    DeploymentMethod deployment_method;
    bool operator==(const Operator&) const = default;
};

// The method among the entries the operator's own fields left unclaimed: a chart location
// first, then `kubectl_yaml_path` (with the scalar text of `kubectl_yaml_sha256` when given;
// the last one when repeated). Fails with the bare text
// "data did not match any variant of untagged enum DeploymentMethod".
util::Result<DeploymentMethod> read_deployment_method(const std::vector<reading::KeptEntry>& entries);

util::Result<Operator> read_operator(const doc::Cursor& c);

}  // namespace installer_commons::executors::tasks::product
