// The kubeconfig document: reading (types, byte-order marks, several documents), writing, the
// merge where the operator's file wins, context names and the credential fingerprint.
#include <gtest/gtest.h>

#include <functional>

#include "executors/tasks/kubeconfig/models/kubeconfig_document.h"

namespace km = installer_commons::executors::tasks::kubeconfig::models;

namespace {

// Two contexts over two clusters and users, in the form RKE2 and kubectl write.
constexpr std::string_view operator_file = R"(apiVersion: v1
kind: Config
current-context: mine
preferences: {}
clusters:
- name: mine
  cluster:
    server: https://10.1.1.1:6443
    certificate-authority-data: Q0EtbWluZQ==
- name: other
  cluster:
    server: https://10.2.2.2:6443
contexts:
- name: mine
  context: {cluster: mine, user: mine, namespace: apps}
- name: other
  context: {cluster: other, user: other}
users:
- name: mine
  user:
    token: t-mine
- name: other
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
)";

// One name serves for the cluster, the user, the context and the current context, so a single
// rename or merge touches all four places. The authority data is fixed, so two results with the
// same token and server describe the same credentials. The arguments go in unquoted and must be
// plain YAML texts. The text ends with a line break, so callers can append `---` or further
// documents directly.
std::string fetched_file(std::string_view name = "default", std::string_view token = "t-new",
                         std::string_view server = "https://127.0.0.1:6443") {
    return "apiVersion: v1\nkind: Config\ncurrent-context: " + std::string(name) + "\nclusters:\n- name: " +
           std::string(name) + "\n  cluster:\n    server: " + std::string(server) +
           "\n    certificate-authority-data: Q0EtbmV3\ncontexts:\n- name: " + std::string(name) +
           "\n  context:\n    cluster: " + std::string(name) + "\n    user: " + std::string(name) +
           "\nusers:\n- name: " + std::string(name) + "\n  user:\n    token: " + std::string(token) + "\n";
}

// A failed parse marks the test as failed but doesn't stop it: the caller goes on with an empty
// Kubeconfig. The error is read only on failure, because gtest evaluates the streamed message only
// then.
km::Kubeconfig parse(std::string_view text) {
    auto k = km::parse_kubeconfig(text);
    EXPECT_TRUE(k.has_value()) << k.error().chain();
    return k.value_or(km::Kubeconfig{});
}

// Tests compare documents through this text rather than field by field, so an added, lost or
// reordered key shows up as a difference. The exposed text is copied into a new string because the
// result that holds it ends with this function. A failed write gives an empty text.
std::string yaml(const km::Kubeconfig& k) {
    auto text = km::kubeconfig_to_yaml(k);
    EXPECT_TRUE(text.has_value()) << text.error().chain();
    return text ? std::string(text->expose()) : std::string();
}

// The order of the list is kept, so a comparison with the result checks where a context was placed
// as well as whether it exists.
std::vector<std::string> context_names(const km::Kubeconfig& k) {
    std::vector<std::string> out;
    for (const auto& c : k.contexts) out.push_back(c.name);
    return out;
}

TEST(KubeconfigDocument, ReadsAndWritesInModelOrder) {
    // Unknown keys go; the model's keys come back in its order; a context without a user
    // writes `user: null`; quoted texts that look like other types stay texts.
    const km::Kubeconfig k = parse(R"(apiVersion: v1
users:
- name: u
  user:
    exec:
      command: helper
      args: [a, "1"]
      env: [{name: A, value: b}]
      interactiveMode: Never
    as-groups: [g1, g2]
    unknown: dropped
clusters:
- name: c
  cluster: {server: "https://h:6443", insecure-skip-tls-verify: false, extensions: [{name: e, extension: {x: 1}}]}
- name: bare
contexts:
- name: n
  context: {cluster: c}
current-context: n
kind: Config
colour: dropped
)");
    // The comparison is exact, down to indentation and quotes. The argument "1" has to come back
    // as '1', since without quotes it would be read as a number. `as-groups` moves ahead of `exec`
    // and `apiVersion` goes last, whatever the order in the input. The cluster `bare` has no body
    // and is written with its name alone, while the missing user of a context is written as null.
    EXPECT_EQ(yaml(k), R"(clusters:
- name: c
  cluster:
    server: https://h:6443
    insecure-skip-tls-verify: false
    extensions:
    - name: e
      extension:
        x: 1
- name: bare
users:
- name: u
  user:
    as-groups:
    - g1
    - g2
    exec:
      command: helper
      args:
      - a
      - '1'
      env:
      - name: A
        value: b
      interactiveMode: Never
contexts:
- name: n
  context:
    cluster: c
    user: null
current-context: n
kind: Config
apiVersion: v1
)");
    // What was written reads back as the same document.
    EXPECT_EQ(yaml(parse(yaml(k))), yaml(k));
}

TEST(KubeconfigDocument, RefusesWhatIsNotOneKubeconfig) {
    // The whole error chain is compared, including the path and the position. Positions count from
    // 1 and point at the offending value: in `clusters: {a: 1}` the key, the colon and the space
    // take ten characters, so the brace is at column 11. For a missing field the position is where
    // the entry's mapping starts, after the dash, and for a duplicate key it is the second
    // occurrence.
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    } cases[] = {
        {"empty", "", "the kubeconfig is empty: expected one YAML document"},
        {"only a comment", "# nothing\n", "the kubeconfig is empty: expected one YAML document"},
        {"two documents", "kind: Config\n---\nkind: Config\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"a list", "- a\n", "document: invalid type, expected a mapping at line 1 column 1"},
        {"clusters a mapping", "clusters: {a: 1}\n", "clusters: invalid type, expected a sequence at line 1 column 11"},
        {"entry without name", "users:\n- user: {}\n", "users[0]: missing field `name` at line 2 column 3"},
        {"flag not a flag", "clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: 'yes'}\n",
         "clusters[0].cluster.insecure-skip-tls-verify: invalid type, expected a boolean at line 3 column 39"},
        {"server a list", "clusters:\n- name: c\n  cluster: {server: [a]}\n",
         "clusters[0].cluster.server: invalid type, expected a string at line 3 column 21"},
        {"unknown interactive mode", "users:\n- name: u\n  user: {exec: {interactiveMode: Sometimes}}\n",
         "users[0].user.exec.interactiveMode: invalid type, expected one of Never, IfAvailable, Always at line 3 "
         "column 34"},
        {"duplicate key", "kind: Config\nkind: Config\n", "duplicate entry with key \"kind\" at line 2 column 1"},
    };
    // The ASSERT guards the call to error() below it, which needs a failed result. It also leaves
    // the whole test, so the cases after an unexpectedly accepted text don't run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = km::parse_kubeconfig(c.text);
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().chain(), c.message);
    }
}

TEST(KubeconfigDocument, ReadBackAcceptsMarksAndMergesDocuments) {
    // UTF-8 and UTF-16 (both byte orders) with their marks.
    const std::string plain = "current-context: a\nkind: Config\n";
    // Widening each char with one zero byte is valid UTF-16 only because `plain` is pure ASCII.
    // The letter c becomes 63 00 in little-endian order and 00 63 in big-endian order, after the
    // marks FF FE and FE FF.
    auto utf16 = [&](bool little) {
        std::string out = little ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
        for (char ch : plain) {
            if (little) out += ch, out += '\0';
            else out += '\0', out += ch;
        }
        return out;
    };
    for (const std::string& text : {"\xEF\xBB\xBF" + plain, utf16(true), utf16(false)}) {
        auto k = km::read_kubeconfig(text);
        ASSERT_TRUE(k.has_value()) << k.error().chain();
        EXPECT_EQ(k->current_context, "a");
    }

    // Several documents: merged in order, the earlier winning; an empty one is skipped.
    auto merged = km::read_kubeconfig(fetched_file("one", "t1") + "---\n---\n" + fetched_file("two", "t2") + "---\n" +
                                      fetched_file("one", "other"));
    // The third document reuses the name "one" with another token. It must add no second context
    // and must not replace the user's token, so the names stay "one", "two" and the token stays
    // t1.
    ASSERT_TRUE(merged.has_value()) << merged.error().chain();
    EXPECT_EQ(merged->current_context, "one");
    EXPECT_EQ(context_names(*merged), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(km::find_user(*merged, "one")->user->token->expose(), "t1");

    // Documents that cannot be merged.
    auto clash = km::read_kubeconfig("kind: Config\n---\nkind: Other\n");
    // The rule that the earlier document wins covers named entries and the current context, but
    // not `kind`: two different kinds are an error, not a choice.
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().chain(), "cannot merge kubeconfigs of kind 'Config' and 'Other'");
}

TEST(KubeconfigDocument, MergeKeepsTheOperatorsEntriesAndSettings) {
    // The merge changes its first argument in place and takes the second by move, so everything
    // wanted from `fetched` has to be set before the call.
    km::Kubeconfig existing = parse(operator_file);
    km::Kubeconfig fetched = parse(fetched_file("mine", "t-new"));
    // Only this context has a name the operator's file lacks, so it alone is appended, after the
    // operator's two. It refers to the cluster and user "mine", which after the merge are the
    // operator's entries, not the fetched ones.
    fetched.contexts.push_back({"fresh", km::ContextDetails{"mine", "mine", std::nullopt, std::nullopt}});
    // The operator's file says `preferences: {}`, which is present though empty. It therefore wins
    // as a whole, and the fetched colors setting isn't filled in beneath it.
    fetched.preferences = km::KubeconfigPreferences{true, std::nullopt};
    ASSERT_TRUE(km::merge_kubeconfig(existing, std::move(fetched)).has_value());
    EXPECT_EQ(context_names(existing), (std::vector<std::string>{"mine", "other", "fresh"}));
    EXPECT_EQ(existing.clusters.size(), 2u);
    EXPECT_EQ(km::find_user(existing, "mine")->user->token->expose(), "t-mine");
    EXPECT_EQ(existing.current_context, "mine");
    EXPECT_FALSE(existing.preferences->colors.has_value());

    // Without a current context of its own the file takes the fetched one.
    km::Kubeconfig empty;
    // An empty target has nothing to protect, so `kind` and the current context both come from the
    // fetched side.
    ASSERT_TRUE(km::merge_kubeconfig(empty, parse(fetched_file("new"))).has_value());
    EXPECT_EQ(empty.current_context, "new");
    EXPECT_EQ(empty.kind, "Config");

    // A differing `apiVersion` is refused in the same way as a differing kind. The target's value
    // is named first in the message, the fetched one second.
    km::Kubeconfig other_version = parse("apiVersion: v2\n");
    auto refused = km::merge_kubeconfig(other_version, parse(fetched_file()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "cannot merge kubeconfigs of apiVersion 'v2' and 'v1'");
}

TEST(KubeconfigDocument, UniqueContextNamesCountOnlyContexts) {
    const km::Kubeconfig existing = parse(R"(contexts:
- name: a
- name: a-1
- name: b-2
clusters:
- name: c
users:
- name: u
)");
    // "a" and "a-1" are taken, so the search reaches "a-2". "b" is free although "b-2" exists. For
    // the taken "b-2" the suffix goes after the whole name and gives "b-2-1"; the trailing number
    // isn't counted up to "b-3". "c" and "u" belong to a cluster and a user, which don't block a
    // context name.
    struct Case {
        const char* base;
        const char* expected;
    } cases[] = {{"a", "a-2"}, {"b", "b"}, {"b-2", "b-2-1"}, {"c", "c"}, {"u", "u"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(km::unique_context_name(c.base, &existing), c.expected);
    }
    // A null document means there is no file yet, so no name is taken and the base comes back as
    // it is.
    EXPECT_EQ(km::unique_context_name("a", nullptr), "a");
}

TEST(KubeconfigDocument, RenamesEntriesAndReferences) {
    km::Kubeconfig k = parse(fetched_file("default"));
    // A second context shares the renamed cluster and user. Its own name must stay, but its
    // references must follow the rename, or it would point at entries that no longer exist.
    k.contexts.push_back({"other", km::ContextDetails{"default", "default", std::nullopt, std::nullopt}});
    km::rename_context_entries(k, "default", "lab");
    EXPECT_EQ(k.current_context, "lab");
    EXPECT_EQ(k.clusters[0].name, "lab");
    EXPECT_EQ(k.users[0].name, "lab");
    EXPECT_EQ(context_names(k), (std::vector<std::string>{"lab", "other"}));
    for (const auto& c : k.contexts) {
        EXPECT_EQ(c.context->cluster, "lab");
        EXPECT_EQ(c.context->user, "lab");
    }
}

// The new context's cluster and user entries must survive a merge whatever names the
// operator's file already uses, and the operator's entries must stay as they were.
TEST(KubeconfigDocument, NameClashesKeepBothSidesEntries) {
    // In "cluster only" no context is called lab, so the context and its user keep that name and
    // only the cluster moves to lab-1. In "context only" the context itself has to become lab-1,
    // and its cluster and user take the same name although lab is free for them.
    struct Case {
        const char* name;
        const char* operator_entries;  // appended to the operator's file
        const char* context;           // the new context's name
        const char* cluster;           // the cluster entry it refers to
        const char* user;
    } cases[] = {
        {"cluster only", "clusters:\n- name: lab\n  cluster: {server: 'https://op:1'}\n", "lab", "lab-1", "lab"},
        {"user only", "users:\n- name: lab\n  user: {token: op}\n", "lab", "lab", "lab-1"},
        {"both", "clusters:\n- name: lab\n  cluster: {server: 'https://op:1'}\nusers:\n- name: lab\n  user: {token: op}\n",
         "lab", "lab-1", "lab-1"},
        {"context only", "contexts:\n- name: lab\n  context: {cluster: x, user: y}\n", "lab-1", "lab-1", "lab-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        km::Kubeconfig existing = parse(std::string("kind: Config\n") + c.operator_entries);
        // The text is taken before the merge, because the merge changes `existing` itself.
        const std::string before = yaml(existing);
        km::Kubeconfig fetched = parse(fetched_file("default", "t-new", "https://10.9.9.9:6443"));

        // The order of these calls matters. The context name is chosen against the operator's file
        // first, then given to the fetched entries, and only then are clashing clusters and users
        // moved aside. Without that last step the merge would keep the operator's entry of the
        // same name, and the new context would connect to the operator's server or use its token.
        const std::string name = km::unique_context_name("lab", &existing);
        km::rename_context_entries(fetched, "default", name);
        km::rename_clashing_entries(fetched, existing);
        const km::Kubeconfig operator_copy = parse(before);
        ASSERT_TRUE(km::merge_kubeconfig(existing, std::move(fetched)).has_value());

        EXPECT_EQ(name, c.context);
        const auto* context = km::find_context(existing, name);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->context->cluster, c.cluster);
        EXPECT_EQ(context->context->user, c.user);
        EXPECT_EQ(km::find_cluster(existing, c.cluster)->cluster->server, "https://10.9.9.9:6443");
        EXPECT_EQ(km::find_user(existing, c.user)->user->token->expose(), "t-new");
        // The operator's entries lead the lists, unchanged.
        km::Kubeconfig head = existing;
        // Cutting each list to its old length leaves just the entries that were there before,
        // which works because the merge appends. The current context and `apiVersion` are put back
        // because the operator's text has neither and the merge fills them in. `kind` needs no
        // such step, being "Config" on both sides.
        head.clusters.resize(operator_copy.clusters.size());
        head.users.resize(operator_copy.users.size());
        head.contexts.resize(operator_copy.contexts.size());
        head.current_context = operator_copy.current_context;
        head.api_version = operator_copy.api_version;
        EXPECT_EQ(yaml(head), before);
    }
}

TEST(KubeconfigDocument, FingerprintCoversConnectionAndCredentialsOnly) {
    const km::Kubeconfig base = parse(fetched_file("a", "tok"));
    const auto fingerprint = km::context_fingerprint(base, "a");
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->size(), 64u);

    // Other names, a namespace, compression and extensions: the same credentials.
    km::Kubeconfig renamed = parse(fetched_file("b", "tok"));
    renamed.contexts[0].context->namespace_ = "apps";
    renamed.clusters[0].cluster->disable_compression = true;
    renamed.clusters[0].cluster->extensions = installer_commons::doc::Value::sequence();
    // The context is looked up by a different name on each side, so equality also shows that the
    // names of the context, cluster and user don't enter the fingerprint.
    EXPECT_EQ(km::context_fingerprint(renamed, "b"), fingerprint);

    // Absent and empty or false are different values here: `insecure_skip_tls_verify` set to false
    // and an empty group list each change the fingerprint, though the base leaves both unset. A
    // context without a user, or whose user has no body, still has a fingerprint, just another
    // one.
    struct Change {
        const char* name;
        std::function<void(km::Kubeconfig&)> apply;
    } changes[] = {
        {"token", [](km::Kubeconfig& k) { k.users[0].user->token = installer_commons::util::SecretString("other"); }},
        {"server", [](km::Kubeconfig& k) { k.clusters[0].cluster->server = "https://x:6443"; }},
        {"authority", [](km::Kubeconfig& k) { k.clusters[0].cluster->certificate_authority_data.reset(); }},
        {"skip verify", [](km::Kubeconfig& k) { k.clusters[0].cluster->insecure_skip_tls_verify = false; }},
        {"no user", [](km::Kubeconfig& k) { k.contexts[0].context->user.reset(); }},
        {"user without body", [](km::Kubeconfig& k) { k.users[0].user.reset(); }},
        {"impersonation", [](km::Kubeconfig& k) { k.users[0].user->impersonate_groups = std::vector<std::string>{}; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // Each change starts from a new copy of the base, so a difference can be traced to that
        // one field.
        km::Kubeconfig changed = base;
        c.apply(changed);
        const auto other = km::context_fingerprint(changed, "a");
        ASSERT_TRUE(other.has_value());
        EXPECT_NE(*other, *fingerprint);
    }

    // The order of a map does not matter, the order of a list does.
    auto with_exec = [](const char* env_and_args) {
        return parse(std::string("contexts:\n- name: a\n  context: {cluster: c, user: u}\nclusters:\n- name: c\n  "
                                 "cluster: {server: s}\nusers:\n- name: u\n  user:\n    auth-provider: {name: p, "
                                 "config: {a: '1', b: '2'}}\n    exec: ") +
                     env_and_args + "\n");
    };
    const auto exec = km::context_fingerprint(with_exec("{command: c, args: [x, y]}"), "a");
    auto reordered = with_exec("{command: c, args: [x, y]}");
    // The same two entries are put back in the opposite order, b before a, so a fingerprint that
    // followed insertion order would differ here.
    reordered.users[0].user->auth_provider->config.clear();
    reordered.users[0].user->auth_provider->config.emplace("b", installer_commons::util::SecretString("2"));
    reordered.users[0].user->auth_provider->config.emplace("a", installer_commons::util::SecretString("1"));
    EXPECT_EQ(km::context_fingerprint(reordered, "a"), exec);
    EXPECT_NE(km::context_fingerprint(with_exec("{command: c, args: [y, x]}"), "a"), exec);
    EXPECT_NE(km::context_fingerprint(with_exec("{command: c, args: [x, y], provideClusterInfo: true}"), "a"), exec);

    // Nothing to compare without the context, its body, its cluster or the cluster's body.
    EXPECT_FALSE(km::context_fingerprint(base, "missing").has_value());
    EXPECT_FALSE(km::context_fingerprint(parse("contexts:\n- name: a\n"), "a").has_value());
    EXPECT_FALSE(km::context_fingerprint(parse("contexts:\n- name: a\n  context: {cluster: c}\n"), "a").has_value());
    EXPECT_FALSE(km::context_fingerprint(parse("contexts:\n- name: a\n  context: {cluster: c}\nclusters:\n- name: c\n"),
                                         "a")
                     .has_value());
}

TEST(KubeconfigDocument, FindsTheFirstIdenticalContext) {
    // The appended text continues the `users` list only because that list comes last in
    // `operator_file`.
    const km::Kubeconfig existing = parse(std::string(operator_file) + "- name: again\n  user:\n    token: t-mine\n");
    km::Kubeconfig with_copies = existing;
    // "copy" reaches the same cluster through a user with another name but the same token, so it
    // has the same fingerprint as "mine". Two contexts now match, and the earlier one must be
    // returned.
    with_copies.contexts.push_back({"copy", km::ContextDetails{"mine", "again", std::nullopt, std::nullopt}});

    // The operator's "mine" credentials under the fetched names.
    km::Kubeconfig fetched = parse(fetched_file("default", "t-mine", "https://10.1.1.1:6443"));
    // `fetched_file` always writes its own authority data, so it must be replaced by the
    // operator's for the two to match. The namespace "apps" of the operator's context doesn't
    // prevent the match.
    fetched.clusters[0].cluster->certificate_authority_data = "Q0EtbWluZQ==";
    EXPECT_EQ(km::find_identical_context(with_copies, fetched, "default"), "mine");
    EXPECT_FALSE(km::find_identical_context(existing, parse(fetched_file()), "default").has_value());
    EXPECT_FALSE(km::find_identical_context(existing, fetched, "missing").has_value());
}

}  // namespace
