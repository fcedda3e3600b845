#pragma once
// The deploy-order example shared by the product tests: A (system), B with child B1, C
// (depends on D), D, E (system, depends on C); with B1 and C selected the order is
// A, D, C, E, B, B1. Charts, operators and forecasts give each module a distinct estimate
// against deploy_example_releases():
//   A  4 charts (1 deployed; a2's release lives in another namespace), 2 operators  -> 785
//   B  as A, forecast 600                                                          -> 455
//   B1 3 charts, 1 deployed, forecast 100                                           -> 71
//   C  no charts, 1 operator                                                        -> 150
//   D  no charts, forecast 42                                                       -> 42
//   E  2 charts, both deployed (e1 in its own namespace), forecast 1000             -> 10
#include <string>

#include "context/install_context.h"
#include "util/uuid.h"

namespace qv_test::deploy_example {

inline installer_commons::util::Uuid id(const char* last_group) {
    return *installer_commons::util::Uuid::parse(std::string("00000000-0000-4000-8000-") + last_group);
}
inline const char* const a = "00000000000a";
inline const char* const b = "00000000000b";
inline const char* const b1 = "0000000000b1";
inline const char* const c = "00000000000c";
inline const char* const d = "00000000000d";
inline const char* const e = "00000000000e";

inline const char* const catalogue =
    "bundles:\n"
    "  - id: 00000000-0000-4000-8000-00000000000a\n"
    "    name: A\n"
    "    version: '1'\n"
    "    namespace: a\n"
    "    description: system module\n"
    "    system: true\n"
    "    operators:\n"
    "      - {name: op1, version: '1', namespace: ops, kubectl_yaml_path: /m/op1.yaml}\n"
    "      - {name: op2, version: '1', namespace: ops, repository: 'https://charts.example.test/ops'}\n"
    "    charts:\n"
    "      - {name: a1, version: 1.0.0, local: ./a1}\n"
    "      - {name: a2, version: 1.0.0, local: ./a2}\n"
    "      - {name: a3, version: 1.0.0, local: ./a3}\n"
    "      - {name: a4, version: 1.0.0, local: ./a4}\n"
    "  - id: 00000000-0000-4000-8000-00000000000b\n"
    "    name: B\n"
    "    version: '1'\n"
    "    namespace: b\n"
    "    description: parent\n"
    "    forecast: 600\n"
    "    operators:\n"
    "      - {name: op1, version: '1', namespace: ops, kubectl_yaml_path: /m/op1.yaml}\n"
    "      - {name: op2, version: '1', namespace: ops, kubectl_yaml_path: /m/op2.yaml}\n"
    "    charts:\n"
    "      - {name: b1, version: 1.0.0, local: ./b1}\n"
    "      - {name: b2, version: 1.0.0, local: ./b2}\n"
    "      - {name: b3, version: 1.0.0, local: ./b3}\n"
    "      - {name: b4, version: 1.0.0, local: ./b4}\n"
    "    children:\n"
    "      - id: 00000000-0000-4000-8000-0000000000b1\n"
    "        name: B1\n"
    "        version: '1'\n"
    "        namespace: b\n"
    "        description: child\n"
    "        forecast: 100\n"
    "        charts:\n"
    "          - {name: c1, version: 2.0.0, local: ./c1}\n"
    "          - {name: c2, version: 2.0.0, local: ./c2}\n"
    "          - {name: c3, version: 2.0.0, local: ./c3}\n"
    "  - id: 00000000-0000-4000-8000-00000000000c\n"
    "    name: C\n"
    "    version: '1'\n"
    "    namespace: c\n"
    "    description: needs D\n"
    "    dependencies: [00000000-0000-4000-8000-00000000000d]\n"
    "    operators:\n"
    "      - {name: op3, version: '1', namespace: ops, kubectl_yaml_path: /m/op3.yaml}\n"
    "  - id: 00000000-0000-4000-8000-00000000000d\n"
    "    name: D\n"
    "    version: '1'\n"
    "    namespace: d\n"
    "    description: needed by C\n"
    "    forecast: 42\n"
    "  - id: 00000000-0000-4000-8000-00000000000e\n"
    "    name: E\n"
    "    version: '1'\n"
    "    namespace: e\n"
    "    description: system module needing C\n"
    "    system: true\n"
    "    forecast: 1000\n"
    "    dependencies: [00000000-0000-4000-8000-00000000000c]\n"
    "    charts:\n"
    "      - {name: e1, version: 3.0.0, local: ./e1, namespace: other}\n"
    "      - {name: e2, version: 3.0.0, local: ./e2}\n";

// Releases on the cluster: the release names play no part in the match.
inline installer_commons::context::DeployedCharts releases() {
    return {
        {"first", "a", "a1-1.0.0"},
        {"moved", "elsewhere", "a2-1.0.0"},
        {"old-version", "a", "a3-0.9.0"},
        {"b-one", "b", "b1-1.0.0"},
        {"child", "b", "c2-2.0.0"},
        {"e-one", "other", "e1-3.0.0"},
        {"e-two", "e", "e2-3.0.0"},
    };
}

}  // namespace qv_test::deploy_example
