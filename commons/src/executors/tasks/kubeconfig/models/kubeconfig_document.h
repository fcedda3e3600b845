#pragma once
// The kubeconfig document (the standard Kubernetes client configuration) as far as the
// installer reads, compares, merges and writes it. Keys outside this model are not kept: a
// file read and written again loses them, with its comments and layout.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/value.h"
#include "util/error.h"
#include "util/secret.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

struct KubeconfigPreferences {
    std::optional<bool> colors;
    std::optional<doc::Value> extensions;
};

struct ClusterDetails {
    std::optional<std::string> server;
    std::optional<bool> insecure_skip_tls_verify;
    std::optional<std::string> certificate_authority;
    std::optional<std::string> certificate_authority_data;
    std::optional<std::string> proxy_url;
    std::optional<bool> disable_compression;
    std::optional<std::string> tls_server_name;
    std::optional<doc::Value> extensions;
};

struct AuthProviderConfig {
    std::string name;
    std::map<std::string, util::SecretString> config;  // may hold tokens
};

enum class ExecInteractiveMode : std::uint8_t { Never = 0, IfAvailable = 1, Always = 2 };

struct ExecConfig {
    std::optional<std::string> api_version;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::vector<std::map<std::string, std::string>>> env;
    std::optional<ExecInteractiveMode> interactive_mode;
    std::optional<bool> provide_cluster_info;
};

struct UserDetails {
    std::optional<std::string> username;
    std::optional<util::SecretString> password;
    std::optional<util::SecretString> token;
    std::optional<std::string> token_file;
    std::optional<std::string> client_certificate;
    std::optional<std::string> client_certificate_data;
    std::optional<std::string> client_key;
    std::optional<util::SecretString> client_key_data;
    std::optional<std::string> impersonate;  // `as`
    std::optional<std::vector<std::string>> impersonate_groups;  // `as-groups`
    std::optional<AuthProviderConfig> auth_provider;
    std::optional<ExecConfig> exec;
};

struct ContextDetails {
    std::optional<std::string> cluster;
    std::optional<std::string> user;
    std::optional<std::string> namespace_;
    std::optional<doc::Value> extensions;
};

struct NamedCluster {
    std::string name;
    std::optional<ClusterDetails> cluster;
};
struct NamedUser {
    std::string name;
    std::optional<UserDetails> user;
};
struct NamedContext {
    std::string name;
    std::optional<ContextDetails> context;
};

struct Kubeconfig {
    std::optional<KubeconfigPreferences> preferences;
    std::vector<NamedCluster> clusters;
    std::vector<NamedUser> users;
    std::vector<NamedContext> contexts;
    std::optional<std::string> current_context;
    std::optional<doc::Value> extensions;
    std::optional<std::string> kind;
    std::optional<std::string> api_version;
};

// Exactly one YAML document holding a kubeconfig. An empty text, several documents, malformed
// YAML or a value of the wrong type fails with a message naming the place.
util::Result<Kubeconfig> parse_kubeconfig(std::string_view text);

// The read-back form: a byte-order mark (UTF-8, UTF-16) is accepted, and every document of the
// text is read and merged in order by merge_kubeconfig (the earlier wins).
util::Result<Kubeconfig> read_kubeconfig(std::string_view text);

// The YAML text: document keys preferences, clusters, users, contexts, current-context,
// extensions, kind, apiVersion; absent values omitted except a context's `user` (null).
// The text holds the credentials, hence the secret type.
util::Result<util::SecretString> kubeconfig_to_yaml(const Kubeconfig& document);

// Merges `fetched` into `existing`, which wins every conflict: kind and apiVersion must agree
// when both have them; preferences, current-context and extensions stay when `existing` has
// them; clusters, users and contexts are `existing`'s followed by the fetched entries whose
// names are new to that list.
util::Status merge_kubeconfig(Kubeconfig& existing, Kubeconfig fetched);

// `base` when no context of `existing` has that name, else the first free one of base + "-1",
// "-2" ... Without `existing`, base. Only context names count.
std::string unique_context_name(std::string_view base, const Kubeconfig* existing);

// Renames the current context, the cluster, context and user entries called `old_name`, and the
// references to it in contexts, to `new_name`.
void rename_context_entries(Kubeconfig& document, std::string_view old_name, std::string_view new_name);

// Gives every cluster and user entry of `fetched` whose name `existing` already uses a new
// name (name + "-1", "-2" ... free in both documents), and the fetched contexts' references
// with it, so that merging keeps the fetched entries instead of dropping them for the operator's.
void rename_clashing_entries(Kubeconfig& fetched, const Kubeconfig& existing);

// The SHA-256 text over what makes a context reach its cluster as its user: the cluster
// connection settings and the user's credentials, not the names, namespace, compression
// setting or extensions. None when the context, its body, its cluster or that cluster's body
// is missing.
std::optional<std::string> context_fingerprint(const Kubeconfig& document, std::string_view context_name);

// The first context of `existing` (file order) with the fingerprint of the fetched context.
std::optional<std::string> find_identical_context(const Kubeconfig& existing, const Kubeconfig& fetched,
                                                  std::string_view fetched_context);

const NamedContext* find_context(const Kubeconfig& document, std::string_view name);
const NamedCluster* find_cluster(const Kubeconfig& document, std::string_view name);
const NamedUser* find_user(const Kubeconfig& document, std::string_view name);

}  // namespace installer_commons::executors::tasks::kubeconfig::models
