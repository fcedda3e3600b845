/*
 * Reads kubeconfig YAML into typed structures, writes them back, and joins a fetched document into
 * an existing one without losing entries. Reading goes from text to a YAML node tree, through
 * Fields to the structures, and the tree is then wiped because it held credentials; writing builds
 * a value tree that is wiped after it has been emitted. Entries refer to each other by name only,
 * so the rename functions change a name together with the contexts that use it. They need to run
 * before merge_kubeconfig, which drops a fetched entry whose name is already taken. Fingerprints
 * compare what contexts connect to, regardless of their names.
 */
#include "executors/tasks/kubeconfig/models/kubeconfig_document.h"

#include <algorithm>
#include <functional>
#include <set>

#include "doc/yaml.h"
#include "executors/fingerprint.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

namespace {

using doc::yaml::Node;
using doc::yaml::NodePtr;

std::string at(const Node& node) {
    if (node.mark.line == 0) return "";
    return " at line " + std::to_string(node.mark.line) + " column " + std::to_string(node.mark.column);
}

util::Error type_error(const std::string& where, const Node& node, std::string_view expected) {
    return util::Error(where + ": invalid type, expected " + std::string(expected) + at(node));
}

// Builds the path shown in messages: "users[0].user" and "exec" give "users[0].user.exec". At the
// document's root the parent is empty and no dot is added.
std::string field_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// The entries of a mapping node by key; a null node is an empty mapping.
class Fields {
public:
    // Keeps raw pointers into the node tree, so a Fields object must not outlive that tree or be
    // used after it was wiped. `where` is the path of this mapping in error messages. Entries
    // whose key is not a scalar are passed over.
    static util::Result<Fields> of(const Node& node, const std::string& where) {
        Fields f;
        f.where_ = where;
        if (node.is_null()) return f;
        if (node.kind != Node::Kind::Mapping) return util::fail(type_error(where.empty() ? "document" : where, node, "a mapping"));
        for (const auto& [key, value] : node.entries) {
            if (!key->is_scalar()) continue;
            f.entries_.emplace_back(key->text, value.get());
        }
        return f;
    }
    // The value of a key; nothing when absent or null.
    const Node* get(std::string_view key) const {
        // A key with a null value counts as absent, so `token:` with nothing after it reads like
        // no token at all. The first match wins; from_node refuses duplicate keys before the typed
        // reads rely on this.
        for (const auto& [k, v] : entries_)
            if (k == key) return v->is_null() ? nullptr : v;
        return nullptr;
    }
    std::string path(std::string_view key) const { return field_path(where_, key); }

    // Returns the scalar as it is spelled, without resolving its type: an unquoted 123 is accepted
    // and read as the text "123". Lists and mappings are refused.
    util::Result<std::optional<std::string>> text(std::string_view key) const {
        const Node* v = get(key);
        if (v == nullptr) return std::optional<std::string>();
        if (!v->is_scalar()) return util::fail(type_error(path(key), *v, "a string"));
        return std::optional<std::string>(v->text);
    }
    util::Result<std::optional<util::SecretString>> secret(std::string_view key) const {
        auto t = QV_TRY(text(key));
        if (!t) return std::optional<util::SecretString>();
        std::optional<util::SecretString> out{util::SecretString(*t)};
        // The intermediate plain string is overwritten as soon as the secret has been made from
        // it.
        util::wipe(*t);
        return out;
    }
    // Accepts only a scalar that the YAML rules resolve to a boolean. Anything else is an error
    // and doesn't count as false, which matters for a switch such as `insecure-skip-tls-verify`.
    util::Result<std::optional<bool>> flag(std::string_view key) const {
        const Node* v = get(key);
        if (v == nullptr) return std::optional<bool>();
        if (v->is_scalar()) {
            doc::Value b = doc::yaml::resolve_scalar(*v);
            if (b.kind() == doc::Value::Kind::Bool) return std::optional<bool>(b.as_bool());
        }
        return util::fail(type_error(path(key), *v, "a boolean"));
    }
    // For parts without a fixed shape, such as `extensions`: the subtree is carried along as a
    // generic value, so that it can be written back.
    util::Result<std::optional<doc::Value>> free(std::string_view key) const {
        const Node* v = get(key);
        if (v == nullptr) return std::optional<doc::Value>();
        return std::optional<doc::Value>(QV_TRY(doc::yaml::to_value(*v)));
    }
    // An absent key gives no value, but `args: []` gives an empty list, and the two stay distinct
    // when written and fingerprinted. A null item is an error and is reported with its index, as
    // in "args[2]".
    util::Result<std::optional<std::vector<std::string>>> texts(std::string_view key) const {
        const Node* v = get(key);
        if (v == nullptr) return std::optional<std::vector<std::string>>();
        if (v->kind != Node::Kind::Sequence) return util::fail(type_error(path(key), *v, "a sequence"));
        std::vector<std::string> out;
        for (std::size_t i = 0; i < v->items.size(); ++i) {
            const Node& item = *v->items[i];
            if (!item.is_scalar() || item.is_null())
                return util::fail(type_error(path(key) + "[" + std::to_string(i) + "]", item, "a string"));
            out.push_back(item.text);
        }
        return std::optional<std::vector<std::string>>(std::move(out));
    }
    // Works on the node it is given, not on this object's own entries. A null value becomes an
    // empty string, whereas a list or mapping as a value is refused.
    util::Result<std::map<std::string, std::string>> text_map(const Node& node, const std::string& where) const {
        if (node.kind != Node::Kind::Mapping) return util::fail(type_error(where, node, "a mapping"));
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : node.entries) {
            if (!k->is_scalar() || !v->is_scalar()) return util::fail(type_error(where, *v, "a mapping of strings"));
            out.insert_or_assign(k->text, v->is_null() ? std::string() : v->text);
        }
        return out;
    }

private:
    // Path of this mapping in the document, empty at the root; used only in messages.
    std::string where_;
    // Key texts are copies, the values are borrowed from the node tree.
    std::vector<std::pair<std::string, const Node*>> entries_;
};

// Only the keys named here are kept. An unknown key is neither an error nor remembered, so it
// disappears when the document is written again; a new field has to be added here and in
// write_cluster, and in context_fingerprint if it decides what is connected to.
util::Result<ClusterDetails> read_cluster(const Fields& f) {
    ClusterDetails c;
    c.server = QV_TRY(f.text("server"));
    c.insecure_skip_tls_verify = QV_TRY(f.flag("insecure-skip-tls-verify"));
    c.certificate_authority = QV_TRY(f.text("certificate-authority"));
    c.certificate_authority_data = QV_TRY(f.text("certificate-authority-data"));
    c.proxy_url = QV_TRY(f.text("proxy-url"));
    c.disable_compression = QV_TRY(f.flag("disable-compression"));
    c.tls_server_name = QV_TRY(f.text("tls-server-name"));
    c.extensions = QV_TRY(f.free("extensions"));
    return c;
}

util::Result<ExecConfig> read_exec(const Fields& f) {
    ExecConfig e;
    e.api_version = QV_TRY(f.text("apiVersion"));
    e.command = QV_TRY(f.text("command"));
    e.args = QV_TRY(f.texts("args"));
    // Each item of `env` is kept as a general map of strings, not as a fixed pair, so additional
    // keys in an item survive. A faulty item is reported by index, as in "env[1]".
    if (const Node* env = f.get("env")) {
        if (env->kind != Node::Kind::Sequence) return util::fail(type_error(f.path("env"), *env, "a sequence"));
        std::vector<std::map<std::string, std::string>> list;
        for (std::size_t i = 0; i < env->items.size(); ++i)
            list.push_back(QV_TRY(f.text_map(*env->items[i], f.path("env") + "[" + std::to_string(i) + "]")));
        e.env = std::move(list);
    }
    if (const Node* mode = f.get("interactiveMode")) {
        // The comparison is exact: "never" in lower case is refused. A missing or null mode leaves
        // the field unset.
        if (mode->is_scalar() && mode->text == "Never") e.interactive_mode = ExecInteractiveMode::Never;
        else if (mode->is_scalar() && mode->text == "IfAvailable") e.interactive_mode = ExecInteractiveMode::IfAvailable;
        else if (mode->is_scalar() && mode->text == "Always") e.interactive_mode = ExecInteractiveMode::Always;
        else return util::fail(type_error(f.path("interactiveMode"), *mode, "one of Never, IfAvailable, Always"));
    }
    e.provide_cluster_info = QV_TRY(f.flag("provideClusterInfo"));
    return e;
}

// Values that are credentials in themselves (password, token, embedded key data) go into
// SecretString. `tokenFile` and `client-key` are ordinary text because they hold file paths.
util::Result<UserDetails> read_user(const Fields& f) {
    UserDetails u;
    u.username = QV_TRY(f.text("username"));
    u.password = QV_TRY(f.secret("password"));
    u.token = QV_TRY(f.secret("token"));
    u.token_file = QV_TRY(f.text("tokenFile"));
    u.client_certificate = QV_TRY(f.text("client-certificate"));
    u.client_certificate_data = QV_TRY(f.text("client-certificate-data"));
    u.client_key = QV_TRY(f.text("client-key"));
    u.client_key_data = QV_TRY(f.secret("client-key-data"));
    u.impersonate = QV_TRY(f.text("as"));
    u.impersonate_groups = QV_TRY(f.texts("as-groups"));
    // `auth-provider:` without a value is treated as absent, but an empty mapping is an error,
    // because a provider needs a `name`.
    if (const Node* provider = f.get("auth-provider")) {
        const Fields p = QV_TRY(Fields::of(*provider, f.path("auth-provider")));
        AuthProviderConfig a;
        auto name = QV_TRY(p.text("name"));
        if (!name) return util::fail(f.path("auth-provider") + ": missing field `name`" + at(*provider));
        a.name = std::move(*name);
        if (const Node* config = p.get("config")) {
            auto texts = QV_TRY(p.text_map(*config, p.path("config")));
            // Which settings of a provider are confidential can't be told from their keys, so
            // every value is stored as a secret and its plain copy wiped.
            for (auto& [k, v] : texts) {
                a.config.insert_or_assign(k, util::SecretString(v));
                util::wipe(v);
            }
        }
        u.auth_provider = std::move(a);
    }
    if (const Node* exec = f.get("exec")) u.exec = QV_TRY(read_exec(QV_TRY(Fields::of(*exec, f.path("exec")))));
    return u;
}

// The names of cluster and user are taken as they stand; nothing checks here that such entries
// exist. A dangling reference shows only when it is looked up.
util::Result<ContextDetails> read_context(const Fields& f) {
    ContextDetails c;
    c.cluster = QV_TRY(f.text("cluster"));
    c.user = QV_TRY(f.text("user"));
    c.namespace_ = QV_TRY(f.text("namespace"));
    c.extensions = QV_TRY(f.free("extensions"));
    return c;
}

// A list of named entries: `name` and the body under `body_key` (which may be absent).
template <typename Entry, typename Body, typename ReadBody>
util::Result<std::vector<Entry>> read_entries(const Fields& root, std::string_view list_key, std::string_view body_key,
                                              ReadBody read_body) {
    std::vector<Entry> out;
    const Node* list = root.get(list_key);
    // A missing or null list is the same as an empty one, so a document without `users` still
    // reads.
    if (list == nullptr) return out;
    if (list->kind != Node::Kind::Sequence) return util::fail(type_error(std::string(list_key), *list, "a sequence"));
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        const std::string where = std::string(list_key) + "[" + std::to_string(i) + "]";
        const Node& item = *list->items[i];
        // A null list item passes as an empty mapping and then fails on the missing name, for
        // example "clusters[1]: missing field `name`".
        const Fields f = QV_TRY(Fields::of(item, where));
        auto name = QV_TRY(f.text("name"));
        if (!name) return util::fail(where + ": missing field `name`" + at(item));
        Entry entry;
        entry.name = std::move(*name);
        // An entry with a name but no body is valid and keeps its body unset. This differs from an
        // empty body `{}`, which gives a body with no fields set.
        if (const Node* body = f.get(body_key)) {
            const Fields b = QV_TRY(Fields::of(*body, f.path(body_key)));
            Body details = QV_TRY(read_body(b));
            // The three entry types call their body member differently, so the target is picked at
            // compile time. A fourth entry type would fall into the last branch.
            if constexpr (std::is_same_v<Entry, NamedCluster>) entry.cluster = std::move(details);
            else if constexpr (std::is_same_v<Entry, NamedUser>) entry.user = std::move(details);
            else entry.context = std::move(details);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Overwrites the scalar texts of a parsed tree that is about to be dropped (it held
// credentials). Shared nodes (aliases) are visited once.
void wipe_nodes(const NodePtr& root) {
    if (!root) return;
    // Walks with an explicit stack, so deep nesting doesn't use up the call stack. `seen` keeps a
    // node shared by several aliases from being expanded again for each of them.
    std::set<const Node*> seen;
    std::vector<const Node*> pending{root.get()};
    while (!pending.empty()) {
        const Node* n = pending.back();
        pending.pop_back();
        if (!seen.insert(n).second) continue;
        util::wipe(const_cast<std::string&>(n->text));
        for (const auto& item : n->items) pending.push_back(item.get());
        // Keys are overwritten as well as values. Nothing may read the tree after this, including
        // Fields objects made from it.
        for (const auto& [k, v] : n->entries) {
            pending.push_back(k.get());
            pending.push_back(v.get());
        }
    }
}

util::Result<Kubeconfig> from_node(const Node& root) {
    // Done first so that a document of the wrong shape gets a clear message: a list at the root
    // fails with "document: invalid type, expected a mapping".
    const Fields f = QV_TRY(Fields::of(root, ""));
    // Duplicate keys anywhere are refused, as the YAML reader of every other document does.
    {
        auto checked = doc::yaml::to_value(root);
        if (!checked) return util::fail(checked.error());
    }
    Kubeconfig k;
    if (const Node* p = f.get("preferences")) {
        const Fields pf = QV_TRY(Fields::of(*p, "preferences"));
        KubeconfigPreferences prefs;
        prefs.colors = QV_TRY(pf.flag("colors"));
        prefs.extensions = QV_TRY(pf.free("extensions"));
        k.preferences = std::move(prefs);
    }
    // The extra parentheses are needed: without them the preprocessor would take the comma between
    // the template arguments as a separator of macro arguments.
    k.clusters = QV_TRY((read_entries<NamedCluster, ClusterDetails>(f, "clusters", "cluster", read_cluster)));
    k.users = QV_TRY((read_entries<NamedUser, UserDetails>(f, "users", "user", read_user)));
    k.contexts = QV_TRY((read_entries<NamedContext, ContextDetails>(f, "contexts", "context", read_context)));
    k.current_context = QV_TRY(f.text("current-context"));
    k.extensions = QV_TRY(f.free("extensions"));
    k.kind = QV_TRY(f.text("kind"));
    k.api_version = QV_TRY(f.text("apiVersion"));
    return k;
}

// ---- writing ----

void put_text(doc::Value& map, std::string key, const std::optional<std::string>& v) {
    // An unset field leaves no key behind, while a field set to an empty string is written with
    // that empty string. The other put_ functions keep the same distinction, so writing doesn't
    // add fields that were not in the source.
    if (v) map.set(std::move(key), doc::Value::string(*v));
}
// Places a plain copy of the secret in the tree, which is why kubeconfig_to_yaml wipes the tree
// after emitting it.
void put_secret(doc::Value& map, std::string key, const std::optional<util::SecretString>& v) {
    if (v) map.set(std::move(key), doc::Value::string(std::string(v->expose())));
}
void put_flag(doc::Value& map, std::string key, const std::optional<bool>& v) {
    if (v) map.set(std::move(key), doc::Value::boolean(*v));
}
void put_free(doc::Value& map, std::string key, const std::optional<doc::Value>& v) {
    if (v) map.set(std::move(key), *v);
}
doc::Value text_list(const std::vector<std::string>& items) {
    doc::Sequence seq;
    for (const auto& i : items) seq.push_back(doc::Value::string(i));
    return doc::Value::sequence(std::move(seq));
}

// Counterpart of read_cluster with the same key spellings. A field read there but not written here
// would be lost from the user's file at the next write.
doc::Value write_cluster(const ClusterDetails& c) {
    doc::Value m = doc::Value::mapping();
    put_text(m, "server", c.server);
    put_flag(m, "insecure-skip-tls-verify", c.insecure_skip_tls_verify);
    put_text(m, "certificate-authority", c.certificate_authority);
    put_text(m, "certificate-authority-data", c.certificate_authority_data);
    put_text(m, "proxy-url", c.proxy_url);
    put_flag(m, "disable-compression", c.disable_compression);
    put_text(m, "tls-server-name", c.tls_server_name);
    put_free(m, "extensions", c.extensions);
    return m;
}

// Must return exactly the spellings that read_exec accepts, otherwise a file written here could
// not be read again. The last return is reached only by a value outside the enumeration.
const char* mode_text(ExecInteractiveMode mode) {
    switch (mode) {
        case ExecInteractiveMode::Never: return "Never";
        case ExecInteractiveMode::IfAvailable: return "IfAvailable";
        case ExecInteractiveMode::Always: return "Always";
    }
    return "Never";
}

// Counterpart of read_user and read_exec. The secrets are exposed here, so the returned tree holds
// them in plain text and its owner has to wipe it.
doc::Value write_user(const UserDetails& u) {
    doc::Value m = doc::Value::mapping();
    put_text(m, "username", u.username);
    put_secret(m, "password", u.password);
    put_secret(m, "token", u.token);
    put_text(m, "tokenFile", u.token_file);
    put_text(m, "client-certificate", u.client_certificate);
    put_text(m, "client-certificate-data", u.client_certificate_data);
    put_text(m, "client-key", u.client_key);
    put_secret(m, "client-key-data", u.client_key_data);
    put_text(m, "as", u.impersonate);
    if (u.impersonate_groups) m.set("as-groups", text_list(*u.impersonate_groups));
    if (u.auth_provider) {
        doc::Value a = doc::Value::mapping();
        a.set("name", doc::Value::string(u.auth_provider->name));
        doc::Value config = doc::Value::mapping();
        for (const auto& [k, v] : u.auth_provider->config) config.set(k, doc::Value::string(std::string(v.expose())));
        // Written even when there are no settings, as an empty mapping.
        a.set("config", std::move(config));
        m.set("auth-provider", std::move(a));
    }
    if (u.exec) {
        const ExecConfig& e = *u.exec;
        doc::Value x = doc::Value::mapping();
        put_text(x, "apiVersion", e.api_version);
        put_text(x, "command", e.command);
        if (e.args) x.set("args", text_list(*e.args));
        // A list that is set but empty is still written as an empty sequence, so absent and empty
        // stay apart after a round trip.
        if (e.env) {
            doc::Sequence list;
            for (const auto& entry : *e.env) {
                doc::Value item = doc::Value::mapping();
                for (const auto& [k, v] : entry) item.set(k, doc::Value::string(v));
                list.push_back(std::move(item));
            }
            x.set("env", doc::Value::sequence(std::move(list)));
        }
        if (e.interactive_mode) x.set("interactiveMode", doc::Value::string(mode_text(*e.interactive_mode)));
        put_flag(x, "provideClusterInfo", e.provide_cluster_info);
        m.set("exec", std::move(x));
    }
    return m;
}

doc::Value write_context(const ContextDetails& c) {
    doc::Value m = doc::Value::mapping();
    put_text(m, "cluster", c.cluster);
    // Unlike the other fields, a missing user is written as an explicit null. Reading it back
    // gives an unset user again, since Fields::get treats null as absent.
    m.set("user", c.user ? doc::Value::string(*c.user) : doc::Value::null());
    put_text(m, "namespace", c.namespace_);
    put_free(m, "extensions", c.extensions);
    return m;
}

// Keeps the order of the entries. An entry without a body is written with its name alone, matching
// what read_entries accepts.
template <typename Entry, typename Write>
doc::Value write_entries(const std::vector<Entry>& entries, std::string_view body_key, Write write) {
    doc::Sequence seq;
    for (const auto& e : entries) {
        doc::Value m = doc::Value::mapping();
        m.set("name", doc::Value::string(e.name));
        if constexpr (std::is_same_v<Entry, NamedCluster>) {
            if (e.cluster) m.set(std::string(body_key), write(*e.cluster));
        } else if constexpr (std::is_same_v<Entry, NamedUser>) {
            if (e.user) m.set(std::string(body_key), write(*e.user));
        } else {
            if (e.context) m.set(std::string(body_key), write(*e.context));
        }
        seq.push_back(std::move(m));
    }
    return doc::Value::sequence(std::move(seq));
}

// Overwrites the string values at every depth, but not the mapping keys, which are field names or
// setting names here.
void wipe_value(doc::Value& v) {
    switch (v.kind()) {
        case doc::Value::Kind::String: util::wipe(const_cast<std::string&>(v.as_string())); break;
        case doc::Value::Kind::Sequence:
            for (auto& item : v.as_sequence()) wipe_value(item);
            break;
        case doc::Value::Kind::Mapping:
            for (auto& [k, val] : v.as_mapping()) wipe_value(val);
            break;
        default: break;
    }
}

// ---- fingerprint ----

void optional_secret(FingerprintEncoder& b, const std::optional<util::SecretString>& v) {
    // The presence tag comes first so that an absent secret and an empty one encode differently.
    b.tag(v.has_value());
    if (v) b.text(v->expose());
}
// Keeps three states apart: absent is the tag alone, while false and true add a 0 or a 1 after it.
void optional_flag(FingerprintEncoder& b, const std::optional<bool>& v) {
    b.tag(v.has_value());
    if (v) b.u8(*v ? 1 : 0);
}
void optional_texts(FingerprintEncoder& b, const std::optional<std::vector<std::string>>& v) {
    b.tag(v.has_value());
    if (!v) return;
    // The count fixes where the list ends, so items can't be mistaken for the fields that follow
    // it.
    b.u64(v->size());
    for (const auto& t : *v) b.text(t);
}
// Entries in ascending byte order of the keys (std::map's order), so the file's order of a
// map does not matter.
template <typename Map, typename Text>
void text_map(FingerprintEncoder& b, const Map& m, Text text) {
    b.u64(m.size());
    for (const auto& [k, v] : m) b.text(k).text(text(v));
}

// Order and tags are part of the encoding: each optional part states its presence before its
// content, so two different users can't line up by shifting fields. A new field of UserDetails has
// to be added here, or users that differ only in it would be taken for the same.
void encode_user(FingerprintEncoder& b, const UserDetails& u) {
    b.optional_text(u.username);
    optional_secret(b, u.password);
    optional_secret(b, u.token);
    b.optional_text(u.token_file);
    b.optional_text(u.client_certificate);
    b.optional_text(u.client_certificate_data);
    b.optional_text(u.client_key);
    optional_secret(b, u.client_key_data);
    b.optional_text(u.impersonate);
    optional_texts(b, u.impersonate_groups);
    b.tag(u.auth_provider.has_value());
    if (u.auth_provider) {
        b.text(u.auth_provider->name);
        text_map(b, u.auth_provider->config, [](const util::SecretString& s) { return s.expose(); });
    }
    b.tag(u.exec.has_value());
    if (u.exec) {
        const ExecConfig& e = *u.exec;
        b.optional_text(e.api_version);
        b.optional_text(e.command);
        optional_texts(b, e.args);
        b.tag(e.env.has_value());
        if (e.env) {
            b.u64(e.env->size());
            // The order of the environment entries counts, but the order of keys within one entry
            // does not.
            for (const auto& entry : *e.env) text_map(b, entry, [](const std::string& s) -> std::string_view { return s; });
        }
        b.tag(e.interactive_mode.has_value());
        // Encodes the numeric value of the enumerator, so reordering ExecInteractiveMode changes
        // the fingerprints.
        if (e.interactive_mode) b.u8(static_cast<std::uint8_t>(*e.interactive_mode));
        // Here absent and false encode alike, unlike optional_flag: both mean that no cluster
        // information is passed to the program.
        b.u8(e.provide_cluster_info.value_or(false) ? 1 : 0);
    }
}

// With duplicate names the first entry wins. The pointer refers into the vector and becomes
// invalid when entries are added or removed.
template <typename Entry>
const Entry* first_named(const std::vector<Entry>& list, std::string_view name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

// Returns copies of the names, so the set stays as it was when entries are renamed or appended
// afterwards.
template <typename Entry>
std::set<std::string> names_of(const std::vector<Entry>& list) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(e.name);
    return out;
}

// Tries the base itself, then numbered forms: if "prod" and "prod-1" are taken, the result is
// "prod-2". It ends only when `taken` rejects some candidate, which holds for the finite name sets
// used here.
std::string first_free(std::string_view base, const std::function<bool(const std::string&)>& taken) {
    std::string name(base);
    for (std::uint64_t i = 1; taken(name); ++i) name = std::string(base) + "-" + std::to_string(i);
    return name;
}

}  // namespace

util::Result<Kubeconfig> parse_kubeconfig(std::string_view text) {
    auto root = QV_TRY(doc::yaml::parse(text));
    // A document without content is an error here, whereas read_kubeconfig skips such documents.
    if (!root) return util::fail("the kubeconfig is empty: expected one YAML document");
    auto document = from_node(*root);
    // Runs whether or not the conversion succeeded. The structures hold their own strings by now,
    // so wiping the nodes doesn't affect `document`.
    wipe_nodes(root);
    return document;
}

// Accepts several YAML documents in one text and folds them together from first to last, so
// earlier documents take precedence under the rules of merge_kubeconfig. If no document has
// content, the result is an empty Kubeconfig and not an error.
util::Result<Kubeconfig> read_kubeconfig(std::string_view text) {
    auto roots = QV_TRY(doc::yaml::parse_documents(text));
    Kubeconfig merged;
    util::Status status;
    // The loop stops at the first document that can't be read or merged.
    for (std::size_t i = 0; i < roots.size() && status; ++i) {
        if (!roots[i]) continue;
        auto document = from_node(*roots[i]);
        if (!document) {
            status = std::unexpected(std::move(document).error());
        } else if (i == 0) {
            merged = std::move(*document);
        } else {
            status = merge_kubeconfig(merged, std::move(*document));
        }
    }
    // Covers all documents, including those after the one that failed, which were parsed but not
    // converted.
    for (const auto& root : roots) wipe_nodes(root);
    if (!status) return std::unexpected(std::move(status).error());
    return merged;
}

// The three lists are written even when empty; the other top-level fields appear only if they are
// set. The text comes back as a secret because it contains tokens and keys in the clear.
util::Result<util::SecretString> kubeconfig_to_yaml(const Kubeconfig& k) {
    doc::Value root = doc::Value::mapping();
    if (k.preferences) {
        doc::Value p = doc::Value::mapping();
        put_flag(p, "colors", k.preferences->colors);
        put_free(p, "extensions", k.preferences->extensions);
        root.set("preferences", std::move(p));
    }
    root.set("clusters", write_entries(k.clusters, "cluster", write_cluster));
    root.set("users", write_entries(k.users, "user", write_user));
    root.set("contexts", write_entries(k.contexts, "context", write_context));
    put_text(root, "current-context", k.current_context);
    put_free(root, "extensions", k.extensions);
    put_text(root, "kind", k.kind);
    put_text(root, "apiVersion", k.api_version);
    auto text = doc::yaml::emit(root);
    // Comes before the check of `text`, so a failed emit leaves no credentials in the tree either.
    wipe_value(root);
    if (!text) return std::unexpected(std::move(text).error());
    util::SecretString out(*text);
    util::wipe(*text);
    return out;
}

// What `existing` already has wins; `fetched` only fills gaps and adds entries with new names.
// Both mismatch checks come before the first change, so on an error `existing` is untouched. A
// kind or apiVersion that only one side states is no conflict.
util::Status merge_kubeconfig(Kubeconfig& existing, Kubeconfig fetched) {
    if (existing.kind && fetched.kind && *existing.kind != *fetched.kind)
        return util::fail("cannot merge kubeconfigs of kind '" + *existing.kind + "' and '" + *fetched.kind + "'");
    if (existing.api_version && fetched.api_version && *existing.api_version != *fetched.api_version)
        return util::fail("cannot merge kubeconfigs of apiVersion '" + *existing.api_version + "' and '" +
                          *fetched.api_version + "'");
    if (!existing.kind) existing.kind = std::move(fetched.kind);
    if (!existing.api_version) existing.api_version = std::move(fetched.api_version);
    if (!existing.preferences) existing.preferences = std::move(fetched.preferences);
    // The user's current context stays selected; the fetched one is taken over only if none was
    // set.
    if (!existing.current_context) existing.current_context = std::move(fetched.current_context);
    if (!existing.extensions) existing.extensions = std::move(fetched.extensions);
    // If `existing` has user "admin" and `fetched` brings "admin" and "dev", only "dev" is added,
    // and a fetched context that names "admin" would then mean the existing user.
    // rename_clashing_entries prevents this when called beforehand.
    auto append_new = [](auto& into, auto& from) {
        // The names are collected once, before anything is appended, so entries are compared with
        // the original list and not with each other.
        const auto names = names_of(into);
        for (auto& entry : from)
            if (!names.contains(entry.name)) into.push_back(std::move(entry));
    };
    append_new(existing.clusters, fetched.clusters);
    append_new(existing.users, fetched.users);
    append_new(existing.contexts, fetched.contexts);
    return {};
}

// Looks at context names only; clashes of clusters and users are left to rename_clashing_entries.
// Without an existing document the base is returned unchanged.
std::string unique_context_name(std::string_view base, const Kubeconfig* existing) {
    if (existing == nullptr) return std::string(base);
    const auto names = names_of(existing->contexts);
    return first_free(base, [&](const std::string& n) { return names.contains(n); });
}

// Renames cluster, user and context entries called `old_name` together with the references to
// them. With all three named "default" and a new name "prod", the context "prod" points to cluster
// "prod" and user "prod". `old_name` must not be a view into the document itself, because the
// first assignment could change the text it refers to.
void rename_context_entries(Kubeconfig& document, std::string_view old_name, std::string_view new_name) {
    if (old_name == new_name) return;
    const std::string replacement(new_name);
    if (document.current_context == old_name) document.current_context = replacement;
    for (auto& c : document.clusters)
        if (c.name == old_name) c.name = replacement;
    for (auto& c : document.contexts) {
        if (c.name == old_name) c.name = replacement;
        // References are updated independently of the context's own name, since a context with
        // another name may use the renamed cluster or user.
        if (c.context) {
            if (c.context->cluster == old_name) c.context->cluster = replacement;
            if (c.context->user == old_name) c.context->user = replacement;
        }
    }
    for (auto& u : document.users)
        if (u.name == old_name) u.name = replacement;
}

// Gives each fetched cluster or user whose name exists already a free name and redirects the
// fetched contexts to it. Only `fetched` changes, so the names in the user's file stay valid.
// Context names are not touched here.
void rename_clashing_entries(Kubeconfig& fetched, const Kubeconfig& existing) {
    const auto existing_clusters = names_of(existing.clusters);
    for (auto& cluster : fetched.clusters) {
        if (!existing_clusters.contains(cluster.name)) continue;
        // Collected anew for each clash so that names given in earlier rounds count as taken. If
        // the existing file has "k8s" and the fetched one "k8s" and "k8s-1", the first becomes
        // "k8s-2", because "k8s-1" is in use on the fetched side.
        const auto fetched_names = names_of(fetched.clusters);
        const std::string old_name = cluster.name;
        cluster.name = first_free(old_name, [&](const std::string& n) {
            return existing_clusters.contains(n) || fetched_names.contains(n);
        });
        // Needs the old name, which was copied before the entry was overwritten. Without this step
        // the contexts would point to the existing cluster of that name after the merge.
        for (auto& c : fetched.contexts)
            if (c.context && c.context->cluster == old_name) c.context->cluster = cluster.name;
    }
    // Users have a name space of their own, so a user may keep a name that a cluster had to give
    // up.
    const auto existing_users = names_of(existing.users);
    for (auto& user : fetched.users) {
        if (!existing_users.contains(user.name)) continue;
        const auto fetched_names = names_of(fetched.users);
        const std::string old_name = user.name;
        user.name = first_free(old_name, [&](const std::string& n) {
            return existing_users.contains(n) || fetched_names.contains(n);
        });
        for (auto& c : fetched.contexts)
            if (c.context && c.context->user == old_name) c.context->user = user.name;
    }
}

// Returns null when there is no such entry; the result borrows from `document`, as with the two
// lookups below.
const NamedContext* find_context(const Kubeconfig& document, std::string_view name) {
    return first_named(document.contexts, name);
}
const NamedCluster* find_cluster(const Kubeconfig& document, std::string_view name) {
    return first_named(document.clusters, name);
}
const NamedUser* find_user(const Kubeconfig& document, std::string_view name) {
    return first_named(document.users, name);
}

// Resolves the context to its cluster and user and encodes their contents. No fingerprint exists
// if the context or its cluster is missing or has no body. A missing user is allowed and is
// encoded as such, so a reference to an unknown user gives the same result as no user.
std::optional<std::string> context_fingerprint(const Kubeconfig& document, std::string_view context_name) {
    const NamedContext* context = find_context(document, context_name);
    if (context == nullptr || !context->context) return std::nullopt;
    const NamedCluster* cluster = find_cluster(document, context->context->cluster.value_or(""));
    if (cluster == nullptr || !cluster->cluster) return std::nullopt;
    const UserDetails* user = nullptr;
    if (context->context->user) {
        const NamedUser* named = find_user(document, *context->context->user);
        if (named != nullptr && named->user) user = &*named->user;
    }

    FingerprintEncoder b;
    const ClusterDetails& c = *cluster->cluster;
    // Entry names, the namespace, extensions and `disable_compression` are left out: contexts that
    // differ only in these count as identical.
    b.optional_text(c.server);
    b.optional_text(c.certificate_authority);
    b.optional_text(c.certificate_authority_data);
    b.optional_text(c.proxy_url);
    b.optional_text(c.tls_server_name);
    optional_flag(b, c.insecure_skip_tls_verify);
    b.tag(user != nullptr);
    if (user != nullptr) encode_user(b, *user);
    return input_fingerprint(b.take());
}

// Returns the name of the first existing context, in file order, that reaches the same cluster
// with the same user data, whatever it is called.
std::optional<std::string> find_identical_context(const Kubeconfig& existing, const Kubeconfig& fetched,
                                                  std::string_view fetched_context) {
    const auto wanted = context_fingerprint(fetched, fetched_context);
    // Needed before the comparison: two empty optionals are equal, so a fetched context without a
    // fingerprint would otherwise match any existing context that has none.
    if (!wanted) return std::nullopt;
    for (const auto& c : existing.contexts)
        if (context_fingerprint(existing, c.name) == wanted) return c.name;
    return std::nullopt;
}

}  // namespace installer_commons::executors::tasks::kubeconfig::models
