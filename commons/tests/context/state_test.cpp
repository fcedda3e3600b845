#include "context/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "executors/tasks/product/bundle.h"
#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

using namespace installer_commons;
using context::Instant;
using context::Meta;
using context::NodeCredentials;
using context::PrivateKeyPath;
using context::read_meta;
using context::RunStatus;
using context::State;
using context::VMRole;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* head = "status: completed\nmodified_at: 2026-12-15T06:20:44Z\n";

std::string doc_with(const std::string& rest) { return std::string(head) + rest; }

// "<read fine>" when the text reads, else the reader's message.
std::string read_error(const std::string& text) {
    auto meta = read_meta(text);
    return meta ? "<read fine>" : meta.error().chain();
}

Meta read_ok(const std::string& text) {
    auto meta = read_meta(text);
    EXPECT_TRUE(meta.has_value()) << text << "\n-> " << meta.error().chain();
    return meta ? std::move(*meta) : Meta{};
}

std::string write_ok(const Meta& meta) {
    auto text = context::meta_to_yaml(meta);
    EXPECT_TRUE(text.has_value()) << text.error().chain();
    return text ? *text : std::string();
}

Instant at(std::int64_t seconds, std::int64_t nanos = 0) {
    return Instant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

util::Uuid uuid(const char* text) { return *util::Uuid::parse(text); }

constexpr const char* id_a = "0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* id_b = "11111111-2222-3333-4444-555555555555";

std::string with_node(const std::string& port, const std::string& auth) {
    return doc_with("data:\n  credentials:\n    control_plane_nodes:\n    - hostname: 10.0.0.5\n      ssh_port: " +
                    port + "\n      ssh_user: root\n" + auth + "    worker_nodes: []\n");
}

const std::string preflight_without_warnings =
    "data:\n  preflight:\n    all_critical_passed: true\n    all_passed: false\n    checks:\n"
    "    - {id: dns, name: DNS, passed: true, critical: true, message: ok}\n"
    "    passed_count: 1\n    failed_count: 0\n    critical_failures: 0\n";

}  // namespace

TEST(PersistedRunStateReader, RefusesFaultyDocuments) {
    const std::string unknown_status = "unknown variant `done`, expected one of `in_progress`, `completed`, `failed`";
    const std::string untagged = "data did not match any variant of untagged enum NodeAuthentication";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        // Documents and roots.
        {"", "unexpected end of input: the text holds no YAML document"},
        {"# nothing but a comment\n", "unexpected end of input: the text holds no YAML document"},
        {doc_with("---\n") + head, "deserializing from YAML containing more than one document is not supported"},
        {"- status\n", "invalid type: sequence, expected struct Meta at line 1 column 1"},
        {"~\n", "invalid type: unit value, expected struct Meta at line 1 column 1"},
        {"---\n", "missing field `status` at line 2 column 1"},
        {"modified_at: 2026-12-15T06:20:44Z\n", "missing field `status` at line 1 column 1"},
        {"status: failed\n", "missing field `modified_at` at line 1 column 1"},
        // Enumerations: exact names, case included.
        {"status: done\nmodified_at: 2026-12-15T06:20:44Z\n", "status: " + unknown_status + " at line 1 column 9"},
        {"status: Completed\nmodified_at: 2026-12-15T06:20:44Z\n",
         "status: unknown variant `Completed`, expected one of `in_progress`, `completed`, `failed` at line 1 column "
         "9"},
        {"status: {failed: 1}\nmodified_at: 2026-12-15T06:20:44Z\n",
         "status: invalid type: map, expected a YAML tag starting with '!' at line 1 column 9"},
        {"status: !done\nmodified_at: 2026-12-15T06:20:44Z\n", "status: " + unknown_status + " at line 1 column 9"},
        {doc_with("data:\n  vms:\n  - {name: a, ip_address: 10.0.0.1, role: master}\n"),
         "data.vms[0].role: unknown variant `master`, expected `Master` or `Worker` at line 5 column 43"},
        // Repeated and missing keys.
        {doc_with("status: failed\n"), "duplicate field `status` at line 3 column 1"},
        {doc_with("data:\n  kube_api_address: a\n  kube_api_address: b\n"),
         "data: duplicate field `kube_api_address` at line 5 column 3"},
        {doc_with("data:\n  vms:\n  - {name: a, ip_address: 10.0.0.1}\n"),
         "data.vms[0]: missing field `role` at line 5 column 5"},
        {with_node("22", ""),
         "data.credentials.control_plane_nodes[0]: missing field `authentication` at line 6 column 7"},
        {doc_with(preflight_without_warnings), "data.preflight: missing field `warnings` at line 5 column 5"},
        {doc_with("data:\n  credentials:\n    worker_nodes: []\n"),
         "data.credentials: missing field `control_plane_nodes` at line 5 column 5"},
        // Records, lists and maps of the wrong kind.
        {doc_with("data: ~\n"), "data: invalid type: unit value, expected struct State at line 3 column 7"},
        {doc_with("data: [1]\n"), "data: invalid type: sequence, expected struct State at line 3 column 7"},
        {doc_with("data:\n  credentials: []\n"),
         "data.credentials: invalid type: sequence, expected struct ClusterCredentials at line 4 column 16"},
        {doc_with("data:\n  vms: {a: 1}\n"), "data.vms: invalid type: map, expected a sequence at line 4 column 8"},
        {doc_with("data:\n  vms:\n  - 1\n"),
         "data.vms[0]: invalid type: integer `1`, expected struct ProvisionedVM at line 5 column 5"},
        {doc_with("data:\n  installed_modules: ~\n"),
         "data.installed_modules: invalid type: unit value, expected a sequence at line 4 column 22"},
        {doc_with("completed_steps_hashes: [vm]\n"),
         "completed_steps_hashes: invalid type: sequence, expected a map at line 3 column 25"},
        {doc_with("data:\n  preflight: 3\n"),
         "data.preflight: invalid type: integer `3`, expected struct PreflightResults at line 4 column 14"},
        {doc_with("data:\n  preflight:\n    checks: [7]\n"),
         "data.preflight.checks[0]: invalid type: integer `7`, expected struct CheckResult at line 5 column 14"},
        {doc_with("data:\n  credentials:\n    control_plane_nodes: [x]\n    worker_nodes: []\n"),
         "data.credentials.control_plane_nodes[0]: invalid type: string \"x\", expected struct NodeCredentials at line "
         "5 column 27"},
        // Ports, counts and booleans.
        {with_node("65536", "      authentication: /k\n"),
         "data.credentials.control_plane_nodes[0].ssh_port: invalid value: integer `65536`, expected u16 at line 7 "
         "column 17"},
        {with_node("'22'", "      authentication: /k\n"),
         "data.credentials.control_plane_nodes[0].ssh_port: invalid type: string \"22\", expected u16 at line 7 column "
         "17"},
        {with_node("-1", "      authentication: /k\n"),
         "data.credentials.control_plane_nodes[0].ssh_port: invalid value: integer `-1`, expected u16 at line 7 column "
         "17"},
        {doc_with(preflight_without_warnings + "    warnings: 18446744073709551616\n"),
         "data.preflight.warnings: invalid type: floating point `18446744073709552000.0`, expected u64 at line 12 "
         "column 15"},
        {doc_with("data:\n  rke2_cloud_init_enabled: yes\n"),
         "data.rke2_cloud_init_enabled: invalid type: string \"yes\", expected a boolean at line 4 column 28"},
        {doc_with("data:\n  merge_with_existing_kubeconfig: 'true'\n"),
         "data.merge_with_existing_kubeconfig: invalid type: string \"true\", expected a boolean at line 4 column 35"},
        // The cluster-join token goes into the Ansible inventory: its shape is checked, and its
        // text is never shown.
        {doc_with("data:\n  rke2_token: \"0a1b\\nansible_ssh_common_args='-o ProxyCommand=x'\"\n"),
         "data.rke2_token: invalid value: a text holding a line break, expected a cluster-join token of letters, "
         "digits and `:._+/=-` at line 4 column 15"},
        {doc_with("data:\n  rke2_token: ''\n"),
         "data.rke2_token: invalid value: an empty text, expected a cluster-join token of letters, digits and "
         "`:._+/=-` at line 4 column 15"},
        {doc_with("data:\n  rke2_token: 0a1b\" x\n"),
         "data.rke2_token: invalid value: a text holding the character '\"', expected a cluster-join token of "
         "letters, digits and `:._+/=-` at line 4 column 15"},
        {doc_with("data:\n  rke2_token: \"0a1b\\t\"\n"),
         "data.rke2_token: invalid value: a text holding the control character 0x09, expected a cluster-join token "
         "of letters, digits and `:._+/=-` at line 4 column 15"},
        // The key path of a node is a text, nothing else.
        {with_node("22", "      authentication: 22\n"),
         "data.credentials.control_plane_nodes[0].authentication: " + untagged + " at line 9 column 23"},
        {with_node("22", "      authentication: true\n"),
         "data.credentials.control_plane_nodes[0].authentication: " + untagged + " at line 9 column 23"},
        {with_node("22", "      authentication:\n"),
         "data.credentials.control_plane_nodes[0].authentication: " + untagged + " at line 9 column 22"},
        {with_node("22", "      authentication: {path: /k}\n"),
         "data.credentials.control_plane_nodes[0].authentication: " + untagged + " at line 9 column 23"},
        // Module ids and times.
        {doc_with("data:\n  installed_modules: [not-a-uuid]\n"),
         "data.installed_modules[0]: UUID parsing failed: invalid length: expected length 32 for simple format, found "
         "10 "
         "at line 4 column 23"},
        {doc_with("data:\n  installed_module_resources:\n    nope: {cpu: '1', memory: 1Gi, storage: 1Gi}\n"),
         "data.installed_module_resources: UUID parsing failed: invalid length: expected length 32 for simple format, "
         "found 4 at line 5 column 5"},
        {"status: failed\nmodified_at: yesterday\n",
         "modified_at: input contains invalid characters at line 2 column 14"},
        {"status: failed\nmodified_at: 2026-12-15\n", "modified_at: premature end of input at line 2 column 14"},
        {"status: failed\nmodified_at: 2026-12-15T06:20:44\n",
         "modified_at: premature end of input at line 2 column 14"},
        {"status: failed\nmodified_at: 2026-12-15T06:20:44Zjunk\n", "modified_at: trailing input at line 2 column 14"},
        {"status: failed\nmodified_at: 2026-13-15T06:20:44Z\n",
         "modified_at: input is out of range at line 2 column 14"},
        {"status: failed\nmodified_at: 2026-02-29T06:20:44Z\n",
         "modified_at: input is out of range at line 2 column 14"},
        {"status: failed\nmodified_at: 9999-12-31T23:59:59Z\n",
         "modified_at: input is out of range at line 2 column 14"},
        {"status: failed\nmodified_at: [2026]\n",
         "modified_at: invalid type: sequence, expected an RFC 3339 formatted date and time string at line 2 column "
         "14"},
        // A value tagged as null must be null.
        {doc_with("data:\n  kube_api_address: !!null x\n"),
         "data.kube_api_address: invalid value: string \"x\", expected null at line 4 column 21"},
        // The records of the configuration keep their own rules.
        {doc_with("data:\n  kubernetes_cluster: {name: c, server_url: u, auth_method: {path: /k}}\n"),
         "data.kubernetes_cluster.auth_method: invalid type: map, expected a YAML tag starting with '!' at line 4 "
         "column 61"},
        {doc_with("data:\n  kubernetes_cluster: {name: c, auth_method: !KubeconfigFile {path: /k}}\n"),
         "data.kubernetes_cluster: missing field `server_url` at line 4 column 23"},
        {doc_with("data:\n  vm_config: {master_count: x}\n"),
         "data.vm_config.master_count: invalid type: string \"x\", expected usize at line 4 column 29"},
        {doc_with("data:\n  installed_module_resources:\n    " + std::string(id_a) + ": {cpu: '1', memory: 1Gi}\n"),
         "data.installed_module_resources." + std::string(id_a) + ": missing field `storage` at line 5 column 43"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(PersistedRunStateReader, MinimalDocumentAndIgnoredKeys) {
    Meta minimal = read_ok(head);
    EXPECT_EQ(minimal.status, RunStatus::completed);
    EXPECT_EQ(minimal.modified_at, at(1797315644));
    EXPECT_EQ(minimal.data, State{});
    EXPECT_TRUE(minimal.completed_steps_hashes.empty());
    EXPECT_FALSE(minimal.config.has_value());

    // Keys that no record names are skipped with their whole value, and dropped when written.
    Meta extra = read_ok(
        "owner: ops\nstatus: in_progress\nmodified_at: 2026-12-15T06:20:44Z\ndata:\n  future: {a: [1]}\n"
        "  credentials:\n    control_plane_nodes:\n    - hostname: h\n      ssh_port: 22\n      ssh_user: root\n"
        "      authentication: /k\n      jump_host: x\n    worker_nodes: []\n");
    ASSERT_TRUE(extra.data.credentials.has_value());
    EXPECT_EQ(extra.data.credentials->control_plane_nodes,
              (std::vector<NodeCredentials>{{"h", 22, "root", PrivateKeyPath{"/k"}}}));
    std::string written = write_ok(extra);
    EXPECT_THAT(written, Not(HasSubstr("owner")));
    EXPECT_THAT(written, Not(HasSubstr("future")));
    EXPECT_THAT(written, Not(HasSubstr("jump_host")));

    // Empty data is an empty state; a local tag names a status on an empty value.
    Meta tagged = read_ok("status: !failed\nmodified_at: 2026-12-15T06:20:44Z\ndata:\n");
    EXPECT_EQ(tagged.status, RunStatus::failed);
    EXPECT_EQ(tagged.data, State{});
}

TEST(PersistedRunStateReader, ValueForms) {
    // vms: an empty value or ~ is absent, an empty sequence is present and empty.
    EXPECT_FALSE(read_ok(doc_with("data:\n  vms:\n")).data.vms.has_value());
    EXPECT_FALSE(read_ok(doc_with("data:\n  vms: ~\n")).data.vms.has_value());
    EXPECT_FALSE(read_ok(doc_with("data:\n  vms: !!null\n")).data.vms.has_value());
    auto empty_vms = read_ok(doc_with("data:\n  vms: []\n")).data.vms;
    ASSERT_TRUE(empty_vms.has_value());
    EXPECT_TRUE(empty_vms->empty());

    // Ports and booleans: plain or tagged scalars; a quoted number is a key path.
    auto nodes = read_ok(with_node("!!int 2222", "      authentication: '22'\n")).data.credentials->control_plane_nodes;
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].ssh_port, 2222);
    EXPECT_EQ(nodes[0].authentication, context::NodeAuthentication{PrivateKeyPath{"22"}});
    auto flags =
        read_ok(doc_with("data:\n  rke2_cloud_init_enabled: !!bool FALSE\n  merge_with_existing_kubeconfig: True\n"))
            .data;
    EXPECT_EQ(flags.rke2_cloud_init_enabled, false);
    EXPECT_EQ(flags.merge_with_existing_kubeconfig, true);

    // Texts: a plain number reads as its digits; an alias reads as its anchored node.
    auto texts =
        read_ok(
            doc_with("data:\n  kube_api_address: 6443\n  vms:\n  - &vm {name: a, ip_address: 10.0.0.1, role: Worker}\n"
                     "  - *vm\n"))
            .data;
    EXPECT_EQ(texts.kube_api_address, "6443");
    ASSERT_TRUE(texts.vms.has_value());
    EXPECT_EQ(texts.vms->size(), 2u);
    EXPECT_EQ((*texts.vms)[1], (context::ProvisionedVM{"a", "10.0.0.1", VMRole::Worker}));

    // vm_config: every key defaults.
    EXPECT_EQ(read_ok(doc_with("data:\n  vm_config: {}\n")).data.vm_config,
              (config::VMConfig{3, 2, "va-2-8", "va-8-16", "k8s"}));

    // Module ids: every text form, merged when repeated; resources keep the later entry of an id.
    auto modules =
        read_ok(
            doc_with("data:\n  installed_modules:\n  - " + std::string(id_a) +
                     "\n  - 0B8A2F66-3C1D-4E5F-8A9B-0C1D2E3F4A5B\n"
                     "  - '{11111111-2222-3333-4444-555555555555}'\n  - urn:uuid:11111111-2222-3333-4444-555555555555\n"
                     "  installed_module_resources:\n    " +
                     std::string(id_a) +
                     ": {cpu: '1', memory: 1Gi, storage: 1Gi}\n"
                     "    0b8a2f663c1d4e5f8a9b0c1d2e3f4a5b: {cpu: 500m, memory: 2Gi, storage: 10Gi}\n"))
            .data;
    EXPECT_EQ(modules.installed_modules, (std::set<util::Uuid>{uuid(id_a), uuid(id_b)}));
    ASSERT_EQ(modules.installed_module_resources.size(), 1u);
    EXPECT_EQ(modules.installed_module_resources.at(uuid(id_a)),
              (executors::tasks::product::Resources{"500m", "2Gi", "10Gi"}));
    EXPECT_EQ(read_ok(doc_with("data:\n  installed_modules:\n  installed_module_resources:\n")).data, State{});

    // Step fingerprints: a repeated key keeps the later value.
    EXPECT_EQ(read_ok(doc_with("completed_steps_hashes:\n  vm: aa\n  k8s: bb\n  vm: cc\n")).completed_steps_hashes,
              (context::StepHashes{{"vm", "cc"}, {"k8s", "bb"}}));
}

TEST(PersistedRunStateTime, LenientFormsAreWrittenBackInUtc) {
    struct Case {
        const char* read;
        const char* written;
    } cases[] = {
        {"2026-12-15T06:20:44Z", "2026-12-15T06:20:44Z"},
        {"2026-12-15 06:20:44z", "2026-12-15T06:20:44Z"},
        {"2026-12-15t06:20:44 UTC", "2026-12-15T06:20:44Z"},
        {"2026-12-15T06:20:44+02:00", "2026-12-15T04:20:44Z"},
        {"2026-12-15T06:20:44-0130", "2026-12-15T07:50:44Z"},
        {"2026-12-15T06:20:44\u221201:00", "2026-12-15T07:20:44Z"},
        {"2026-12-15T00:20:44+01:00", "2026-12-14T23:20:44Z"},
        {"2026-12-15T06:20:44.5Z", "2026-12-15T06:20:44.500Z"},
        {"2026-12-15T06:20:44.000250Z", "2026-12-15T06:20:44.000250Z"},
        {"2026-12-15T06:20:44.123456789123Z", "2026-12-15T06:20:44.123456789Z"},
        {"2026-12-15T06:20:44.000Z", "2026-12-15T06:20:44Z"},
        {"2024-02-29T23:59:59.999999999-00:00", "2024-02-29T23:59:59.999999999Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases) {
        Meta meta = read_ok(std::string("status: completed\nmodified_at: '") + c.read + "'\n");
        EXPECT_THAT(write_ok(meta), HasSubstr(std::string("modified_at: ") + c.written + "\n")) << c.read;
    }
}

TEST(PersistedRunStateTime, FractionDigits) {
    struct Case {
        std::int64_t nanos;
        const char* written;
    } cases[] = {
        {0, "2026-12-15T06:20:44Z"},
        {250'000'000, "2026-12-15T06:20:44.250Z"},
        {1'500, "2026-12-15T06:20:44.000001500Z"},
        {7'000, "2026-12-15T06:20:44.000007Z"},
        {999'999'999, "2026-12-15T06:20:44.999999999Z"},
    };
    for (const auto& c : cases) {
        Meta meta;
        meta.modified_at = at(1797315644, c.nanos);
        std::string text = write_ok(meta);
        EXPECT_THAT(text, HasSubstr(std::string("modified_at: ") + c.written + "\n")) << c.nanos;
        EXPECT_EQ(read_ok(text).modified_at, meta.modified_at) << c.nanos;
    }
}

TEST(PersistedRunStateWriter, FullStateInDeclarationOrderAndBack) {
    Meta meta;
    meta.status = RunStatus::failed;
    meta.modified_at = at(1797315644, 250'000'000);
    State& s = meta.data;
    s.vms = std::vector<context::ProvisionedVM>{{"k8s-master-1", "10.0.0.5", VMRole::Master},
                                                {"k8s-worker-1", "10.0.0.6", VMRole::Worker}};
    s.credentials = context::ClusterCredentials{{{"10.0.0.5", 22, "root", PrivateKeyPath{"/keys/22"}}},
                                                {{"10.0.0.6", 2222, "ubuntu", PrivateKeyPath{"123"}}}};
    s.preflight = context::PreflightResults{true, false, {{"dns", "DNS", true, true, "resolves"}}, 1, 1, 0, 2};
    s.kubernetes_cluster =
        config::KubernetesCluster{"prod", "https://10.0.0.5:6443",
                                  config::ServiceAccountToken{"https://10.0.0.5:6443", util::SecretString("tok")}};
    s.kube_api_address = "10.0.0.5";
    s.rke2_cloud_init_enabled = true;
    s.vm_config = config::VMConfig{};
    s.merge_with_existing_kubeconfig = false;
    s.installed_modules = {uuid(id_a)};
    s.installed_module_resources = {{uuid(id_a), {"1", "2Gi", "10Gi"}}};
    meta.completed_steps_hashes = {{"vm", "ab12"}};

    const std::string expected =
        "status: failed\n"
        "modified_at: 2026-12-15T06:20:44.250Z\n"
        "data:\n"
        "  vms:\n"
        "  - name: k8s-master-1\n    ip_address: 10.0.0.5\n    role: Master\n"
        "  - name: k8s-worker-1\n    ip_address: 10.0.0.6\n    role: Worker\n"
        "  credentials:\n"
        "    control_plane_nodes:\n"
        "    - hostname: 10.0.0.5\n      ssh_port: 22\n      ssh_user: root\n      authentication: /keys/22\n"
        "    worker_nodes:\n"
        "    - hostname: 10.0.0.6\n      ssh_port: 2222\n      ssh_user: ubuntu\n      authentication: '123'\n"
        "  preflight:\n"
        "    all_critical_passed: true\n    all_passed: false\n"
        "    checks:\n"
        "    - id: dns\n      name: DNS\n      passed: true\n      critical: true\n      message: resolves\n"
        "    passed_count: 1\n    failed_count: 1\n    critical_failures: 0\n    warnings: 2\n"
        "  kubernetes_cluster:\n"
        "    name: prod\n    server_url: https://10.0.0.5:6443\n"
        "    auth_method: !ServiceAccountToken\n      server_url: https://10.0.0.5:6443\n      token: tok\n"
        "  kube_api_address: 10.0.0.5\n"
        "  rke2_cloud_init_enabled: true\n"
        "  vm_config:\n"
        "    master_count: 3\n    worker_count: 2\n    master_flavor: va-2-8\n    worker_flavor: va-8-16\n    "
        "vm_name_prefix: k8s\n"
        "  merge_with_existing_kubeconfig: false\n"
        "  installed_modules:\n  - 0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b\n"
        "  installed_module_resources:\n"
        "    0b8a2f66-3c1d-4e5f-8a9b-0c1d2e3f4a5b:\n      cpu: '1'\n      memory: 2Gi\n      storage: 10Gi\n"
        "completed_steps_hashes:\n  vm: ab12\n";
    std::string text = write_ok(meta);
    EXPECT_EQ(text, expected);
    Meta back = read_ok(text);
    EXPECT_EQ(back.status, meta.status);
    EXPECT_EQ(back.modified_at, meta.modified_at);
    EXPECT_EQ(back.data, meta.data);
    EXPECT_EQ(back.completed_steps_hashes, meta.completed_steps_hashes);
}

TEST(PersistedRunStateWriter, OmissionsAndEmptyCollections) {
    Meta meta;
    meta.modified_at = at(1797315644);
    EXPECT_EQ(write_ok(meta), "status: in_progress\nmodified_at: 2026-12-15T06:20:44Z\ndata: {}\n");

    // An empty machine list is present (it keeps the VM step disabled); empty node lists stay.
    meta.data.vms.emplace();
    meta.data.credentials.emplace();
    std::string text = write_ok(meta);
    EXPECT_THAT(text,
                HasSubstr("data:\n  vms: []\n  credentials:\n    control_plane_nodes: []\n    worker_nodes: []\n"));
    Meta back = read_ok(text);
    ASSERT_TRUE(back.data.vms.has_value());
    EXPECT_TRUE(back.data.vms->empty());
    EXPECT_EQ(back.data, meta.data);

    // A repeated id in two cases is one id, written once in lower case.
    Meta modules = read_ok(
        doc_with("data:\n  installed_modules: [" + std::string(id_a) + ", 0B8A2F66-3C1D-4E5F-8A9B-0C1D2E3F4A5B]\n"));
    EXPECT_THAT(write_ok(modules), HasSubstr("  installed_modules:\n  - " + std::string(id_a) + "\n"));
    EXPECT_THAT(write_ok(modules), Not(HasSubstr("0B8A")));
}

TEST(PersistedRunStateWriter, RefusesWhatHasNoWrittenForm) {
    struct Case {
        context::NodeAuthentication authentication;
        std::string error;
    } cases[] = {
        {context::Password{util::SecretString("hunter2")},
         "the enum variant NodeAuthentication::Password cannot be serialized"},
        {PrivateKeyPath{std::filesystem::path("/keys/\xff")}, "path contains invalid UTF-8 characters"},
    };
    for (const auto& c : cases) {
        Meta meta;
        meta.data.credentials = context::ClusterCredentials{{}, {{"h", 22, "root", c.authentication}}};
        auto text = context::meta_to_yaml(meta);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().chain(), c.error);
        EXPECT_THAT(text.error().chain(), Not(HasSubstr("hunter2")));
    }
    Meta cluster;
    cluster.data.kubernetes_cluster =
        config::KubernetesCluster{"c", "u", config::KubeconfigFile{"/kube/\xfe", std::nullopt, nullptr}};
    auto text = context::meta_to_yaml(cluster);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().chain(), "path contains invalid UTF-8 characters");
}

namespace {

namespace product = executors::tasks::product;

// The modules of a catalogue text, children included, as the catalogue reader gives them.
std::vector<product::BundleDeployer> modules_of(const std::string& catalogue) {
    auto bundle = product::parse_bundle_catalogue(catalogue);
    EXPECT_TRUE(bundle.has_value()) << catalogue << "\n-> " << bundle.error().chain();
    std::vector<product::BundleDeployer> out;
    if (!bundle) return out;
    std::vector<product::BundleDeployer> pending = bundle->bundles;
    while (!pending.empty()) {
        product::BundleDeployer m = std::move(pending.back());
        pending.pop_back();
        for (const auto& child : m.children) pending.push_back(child);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

// Whatever run state the installer can hold after a run, meta.yaml reads it back as it was: every
// module shape the catalogue reader takes (resources given in each notation, or not at all),
// every way the cluster record authenticates, machines, node access and the join token.
TEST(PersistedRunStateWriter, EveryStateTheInstallerHoldsReadsBackEqual) {
    using qv_test::module_doc;
    const std::vector<std::string> catalogues = {
        module_doc(""),
        module_doc("    system: true\n"),
        module_doc("    forecast: 120\n"),
        module_doc("    charts:\n      - {name: c, version: 1.0.0, repository: https://charts.example.test/x}\n"),
        module_doc("    operators:\n      - {name: o, version: 1.0.0, namespace: ops, kubectl_yaml_path: /o.yaml}\n"),
        module_doc("    dependencies: [00000000-0000-0000-0000-0000000000b2]\n"),
        module_doc("    children:\n      - {id: 00000000-0000-0000-0000-0000000000c3, name: c, version: '1', "
                   "namespace: ns, description: d}\n"),
        module_doc("    resources: {cpu: 1, memory: 1Gi, storage: 10Gi}\n"),
        module_doc("    resources: {cpu: 1.5, memory: 1e3, storage: '0.5'}\n"),
        module_doc("    resources: {cpu: 500m, memory: 0x10, storage: 12E}\n"),
        module_doc("    resources: {cpu: -1, memory: 1e-3, storage: '3e+2'}\n"),
        module_doc("    resources: {cpu: !!str 4, memory: 0Gi, storage: 1.0}\n"),
        qv_test::read_text(qv_test::fixture_catalogue_path()),
    };
    const std::vector<config::KubernetesAuthMethod> auth_methods = {
        config::KubeconfigFile{"/home/op/.kube/config", std::nullopt, nullptr},
        config::KubeconfigFile{"/home/op/.kube/config", std::string("admin@prod"), nullptr},
        config::ServiceAccountToken{"https://10.0.0.5:6443", util::SecretString("tok-123")},
        config::ClientCertificate{"https://10.0.0.5:6443", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                                  util::SecretString("-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n")},
    };
    std::vector<State> bases(1);
    for (const auto& method : auth_methods) {
        State s;
        s.vms = std::vector<context::ProvisionedVM>{{"k8s-master-1", "10.0.0.5", VMRole::Master},
                                                    {"k8s-worker-1", "10.0.0.6", VMRole::Worker}};
        s.credentials = context::ClusterCredentials{{{"10.0.0.5", 22, "root", PrivateKeyPath{"/keys/id_rsa"}}},
                                                    {{"10.0.0.6", 2222, "ubuntu", PrivateKeyPath{"~/k"}}}};
        s.kubernetes_cluster = config::KubernetesCluster{"prod", "https://10.0.0.5:6443", method};
        s.kube_api_address = "10.0.0.5";
        s.rke2_token = util::SecretString("K10::server:0123456789abcdef");
        s.vm_config = config::VMConfig{};
        s.merge_with_existing_kubeconfig = true;
        bases.push_back(std::move(s));
    }

    for (const auto& catalogue : catalogues) {
        const auto modules = modules_of(catalogue);
        ASSERT_FALSE(modules.empty()) << catalogue;
        for (const State& base : bases) {
            Meta meta;
            meta.modified_at = at(1797315644);
            meta.data = base;
            for (const auto& m : modules) product::record_installed(m, meta.data);
            const std::string text = write_ok(meta);
            auto back = read_meta(text);
            ASSERT_TRUE(back.has_value()) << catalogue << "\n-> " << text << "\n-> " << back.error().chain();
            EXPECT_EQ(back->data, meta.data) << catalogue << "\n-> " << text;
        }
    }
}

// meta.yaml of an earlier version recorded a module without resources as three empty texts: it
// reads as that module with no resources, and is written in the form that reads back.
TEST(PersistedRunStateReader, EmptyResourceTextsOfEarlierVersionsReadAsNone) {
    const std::string earlier = doc_with("data:\n  installed_modules:\n  - " + std::string(id_a) +
                                         "\n  installed_module_resources:\n    " + std::string(id_a) +
                                         ":\n      cpu: ''\n      memory: ''\n      storage: ''\n");
    Meta meta = read_ok(earlier);
    EXPECT_EQ(meta.data.installed_module_resources,
              (std::map<util::Uuid, executors::tasks::product::Resources>{{uuid(id_a), {}}}));
    const std::string written = write_ok(meta);
    EXPECT_THAT(written, HasSubstr("  installed_module_resources:\n    " + std::string(id_a) + ": {}\n"));
    EXPECT_EQ(read_ok(written).data, meta.data);

    // One empty text beside real quantities is still a fault.
    EXPECT_EQ(read_error(doc_with("data:\n  installed_module_resources:\n    " + std::string(id_a) +
                                  ": {cpu: '', memory: 1Gi, storage: 1Gi}\n")),
              "data.installed_module_resources." + std::string(id_a) +
                  ".cpu: resources.cpu must not be empty at line 5 column 49");
}
