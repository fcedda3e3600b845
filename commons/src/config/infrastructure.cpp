/*
 * Converts the infrastructure section between a document and a two-way variant. Reading takes two
 * stages: the tag under type is resolved to an index while the section is collected, then that
 * index selects the field list used for what was collected. The index, the name table and the
 * variant's alternatives share one order, so they must change together. Writing tests which
 * alternative is held and puts the tag first, followed by that alternative's own keys.
 */
#include "config/infrastructure.h"

#include "doc/collected.h"

namespace installer_commons::config {
namespace {

namespace collected = doc::collected;
using Node = KubernetesProvisioningNodeConfig;

// The limit handed to the reader is 65535, so the narrowing cast cannot lose bits.
util::Result<std::uint16_t> read_port(const doc::Cursor& c) {
    return static_cast<std::uint16_t>(QV_TRY(doc::read_unsigned(c, UINT16_MAX, "u16")));
}

util::Result<Node> read_node(const doc::Cursor& c) {
    static const std::vector<doc::Field<Node>> fields{
        doc::required<Node, std::string>("hostname", &Node::hostname, collected::read_string),
        doc::optional<Node, std::uint16_t>("ssh_port", &Node::ssh_port, read_port),
        doc::optional<Node, std::string>("ssh_user", &Node::ssh_user, collected::read_string),
        doc::optional<Node, std::string>("authentication", &Node::authentication, collected::read_string),
    };
    return collected::read_record(c, "KubernetesProvisioningNodeConfig", fields);
}

util::Result<std::vector<Node>> read_nodes(const doc::Cursor& c) { return collected::read_list<Node>(c, read_node); }

util::Result<KubernetesClusterConfig> read_cluster(const doc::Cursor& c) {
    using K = KubernetesClusterConfig;
    // Both lists default to empty, so leaving out worker_nodes gives a cluster without workers
    // instead of an error.
    static const std::vector<doc::Field<K>> fields{
        doc::defaulted<K, std::vector<Node>>("control_plane_nodes", &K::control_plane_nodes, read_nodes,
                                             [] { return std::vector<Node>{}; }),
        doc::defaulted<K, std::vector<Node>>("worker_nodes", &K::worker_nodes, read_nodes,
                                             [] { return std::vector<Node>{}; }),
    };
    return collected::read_record(c, "KubernetesClusterConfig", fields);
}

// The tag is taken as text: in YAML the scalar as written (a plain 0 is the text "0"), in
// JSON a string.
util::Result<std::size_t> read_type(const doc::Cursor& c) {
    std::string text;
    if (c.is_yaml()) {
        if (!c.yaml_node().is_scalar()) return util::fail(c.invalid_type("variant identifier"));
        text = c.yaml_node().text;
    } else {
        if (!c.json_value().is_string()) return util::fail(c.invalid_type("variant identifier"));
        text = c.json_value().get<std::string>();
    }
    // The match is exact and the result is the position in the table: k8s_installation gives 1,
    // which read_infrastructure takes as its second branch.
    const auto& names = infrastructure_type_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    return util::fail(c.error(doc::unknown_variant(text, names)));
}

// Reads the chosen variant's fields from whichever form the section had: a sequence fills items, a
// mapping leaves its entries. The name only goes into the text given for the sequence form.
template <typename V>
util::Result<V> read_variant_fields(const doc::Cursor& c, const collected::TaggedEntries& tagged, std::string_view name,
                                    const std::vector<doc::Field<V>>& fields) {
    if (tagged.items) return collected::read_items(c, *tagged.items, "struct variant Infrastructure::" + std::string(name), fields);
    return collected::read_entries(c, tagged.entries, fields);
}

doc::Value write_node(const Node& node) {
    auto v = doc::Value::mapping();
    v.set("hostname", doc::Value::string(node.hostname));
    // Absent values are written as explicit nulls, so each node carries all four keys.
    v.set("ssh_port", node.ssh_port ? doc::Value::unsigned_integer(*node.ssh_port) : doc::Value::null());
    v.set("ssh_user", node.ssh_user ? doc::Value::string(*node.ssh_user) : doc::Value::null());
    v.set("authentication", node.authentication ? doc::Value::string(*node.authentication) : doc::Value::null());
    return v;
}

doc::Value write_nodes(const std::vector<Node>& nodes) {
    // Order is kept, and no nodes give an empty sequence rather than a null.
    doc::Sequence items;
    for (const auto& node : nodes) items.push_back(write_node(node));
    return doc::Value::sequence(std::move(items));
}

}  // namespace

const std::vector<std::string_view>& infrastructure_type_names() {
    static const std::vector<std::string_view> names{"full_install", "k8s_installation"};
    return names;
}

util::Result<Infrastructure> read_infrastructure(const doc::Cursor& c) {
    // Filled in by the callback below through its reference capture, so the value means something
    // only once collect_tagged has succeeded. The initial 0 is also the index of full_install and
    // does not signal a missing tag.
    std::size_t chosen = 0;
    auto tagged = QV_TRY(collected::collect_tagged(c, "type", "internally tagged enum Infrastructure",
                                                   collected::SequenceForm::accepted,
                                                   [&chosen](const doc::Cursor& tag) -> util::Status {
                                                       chosen = QV_TRY(read_type(tag));
                                                       return {};
                                                   }));
    // 0 is full_install; read_type returns only 0 or 1, so everything after this block is
    // k8s_installation. A third tag would need its own branch here.
    if (chosen == 0) {
        using F = Infrastructure::FullInstall;
        static const std::vector<doc::Field<F>> fields{
            doc::required<F, VMConfig>("vm_config", &F::vm_config, read_vm_config),
            doc::required<F, Provider>("provider_credentials", &F::provider_credentials, read_provider),
        };
        return Infrastructure{QV_TRY(read_variant_fields(c, tagged, "FullInstall", fields))};
    }
    using K = Infrastructure::K8sInstallation;
    static const std::vector<doc::Field<K>> fields{
        doc::required<K, KubernetesClusterConfig>("kuberenetes_cluster", &K::kuberenetes_cluster, read_cluster),
    };
    return Infrastructure{QV_TRY(read_variant_fields(c, tagged, "K8sInstallation", fields))};
}

doc::Value write_infrastructure(const Infrastructure& infrastructure) {
    auto v = doc::Value::mapping();
    if (const auto* full = std::get_if<Infrastructure::FullInstall>(&infrastructure.variant)) {
        v.set("type", doc::Value::string("full_install"));
        v.set("vm_config", write_vm_config(full->vm_config));
        v.set("provider_credentials", write_provider(full->provider_credentials));
        return v;
    }
    // With two alternatives, a failed get_if above leaves this one. If the variant gained a third,
    // std::get would throw here for it.
    const auto& k8s = std::get<Infrastructure::K8sInstallation>(infrastructure.variant);
    auto cluster = doc::Value::mapping();
    cluster.set("control_plane_nodes", write_nodes(k8s.kuberenetes_cluster.control_plane_nodes));
    cluster.set("worker_nodes", write_nodes(k8s.kuberenetes_cluster.worker_nodes));
    v.set("type", doc::Value::string("k8s_installation"));
    v.set("kuberenetes_cluster", std::move(cluster));
    return v;
}

}  // namespace installer_commons::config
