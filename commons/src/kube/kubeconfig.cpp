#include "kube/kubeconfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "doc/yaml.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/paths.h"

namespace installer_commons::kube {

namespace {

using doc::yaml::Node;
using doc::yaml::NodePtr;

const Node* member(const Node* mapping, std::string_view key) {
    if (mapping == nullptr || mapping->kind != Node::Kind::Mapping) return nullptr;
    for (const auto& [k, v] : mapping->entries)
        if (k && k->is_scalar() && k->text == key) return v.get();
    return nullptr;
}

bool absent(const Node* node) { return node == nullptr || (node->is_scalar() && node->is_null()); }

// Reads the values of one entry body, naming it in errors ("user \"admin\"").
class Fields {
public:
    Fields(const Node* body, std::string where) : body_(body), where_(std::move(where)) {}

    util::Result<std::optional<std::string>> text(std::string_view key) const {
        const Node* v = member(body_, key);
        if (absent(v)) return std::optional<std::string>();
        if (!v->is_scalar()) return util::fail(fmt::format("{} of {} must be a text", key, where_));
        return std::optional<std::string>(v->text);
    }
    util::Result<bool> flag(std::string_view key) const {
        const Node* v = member(body_, key);
        if (absent(v)) return false;
        const doc::Value value = v->is_scalar() ? doc::yaml::resolve_scalar(*v) : doc::Value();
        if (value.kind() != doc::Value::Kind::Bool)
            return util::fail(fmt::format("{} of {} must be true or false", key, where_));
        return value.as_bool();
    }
    util::Result<std::vector<std::string>> texts(std::string_view key) const {
        const Node* v = member(body_, key);
        std::vector<std::string> out;
        if (absent(v)) return out;
        if (v->kind != Node::Kind::Sequence) return util::fail(fmt::format("{} of {} must be a list", key, where_));
        for (const auto& item : v->items) {
            if (!item->is_scalar()) return util::fail(fmt::format("{} of {} must be a list of texts", key, where_));
            out.push_back(item->text);
        }
        return out;
    }
    const Node* node(std::string_view key) const { return member(body_, key); }
    const std::string& where() const { return where_; }

private:
    const Node* body_;
    std::string where_;
};

// The body of the first entry of `list` called `name`; `found` tells an entry without a body
// from a missing one.
const Node* named_entry(const Node* root, std::string_view list, std::string_view body_key, std::string_view name, bool& found) {
    found = false;
    const Node* entries = member(root, list);
    if (entries == nullptr || entries->kind != Node::Kind::Sequence) return nullptr;
    for (const auto& entry : entries->items) {
        const Node* n = member(entry.get(), "name");
        if (n && n->is_scalar() && n->text == name) {
            found = true;
            const Node* body = member(entry.get(), body_key);
            return absent(body) ? nullptr : body;
        }
    }
    return nullptr;
}

util::Result<std::string> read_file(const std::filesystem::path& path, std::string_view what) {
    auto read = util::read_whole_file(path, util::Contents::secret);
    if (!read) return util::fail(fmt::format("cannot read {} {}: {}", what, path.string(), read.error().text()));
    return std::move(*read);
}

std::filesystem::path resolve(const std::filesystem::path& base, const std::string& path) {
    const std::filesystem::path p(path);
    return p.is_absolute() || base.empty() ? p : base / p;
}

util::Result<std::string> decode_data(const std::string& data, std::string_view key, const std::string& where) {
    auto decoded = util::base64_decode(data);
    if (!decoded) return util::fail(fmt::format("{} of {} is not base64", key, where));
    return std::move(*decoded);
}

// The PEM of a "-data" key (base64) or of the file key; the data key wins.
util::Result<std::optional<std::string>> pem(const Fields& f, const std::filesystem::path& base, std::string_view file_key,
                                             std::string_view data_key) {
    auto data = QV_TRY(f.text(data_key));
    if (data && !data->empty()) return std::optional<std::string>(QV_TRY(decode_data(*data, data_key, f.where())));
    auto file = QV_TRY(f.text(file_key));
    if (file && !file->empty()) return std::optional<std::string>(QV_TRY(read_file(resolve(base, *file), file_key)));
    return std::optional<std::string>();
}

util::Status read_cluster(const Fields& f, const std::filesystem::path& base, ClientConfig& config) {
    auto server = QV_TRY(f.text("server"));
    if (!server || server->empty()) return util::fail(fmt::format("{} has no server", f.where()));
    config.server = *server;
    config.insecure_skip_tls_verify = QV_TRY(f.flag("insecure-skip-tls-verify"));
    config.ca_pem = QV_TRY(pem(f, base, "certificate-authority", "certificate-authority-data"));
    if (config.insecure_skip_tls_verify && config.ca_pem)
        return util::fail(fmt::format("{} sets insecure-skip-tls-verify together with a certificate authority", f.where()));
    config.tls_server_name = QV_TRY(f.text("tls-server-name")).value_or("");
    config.proxy_url = QV_TRY(f.text("proxy-url")).value_or("");
    config.disable_compression = QV_TRY(f.flag("disable-compression"));
    return {};
}

util::Result<ExecConfig> read_exec(const Node* node, const std::filesystem::path& base, const std::string& where) {
    Fields f(node, "the exec section of " + where);
    ExecConfig exec;
    exec.api_version = QV_TRY(f.text("apiVersion")).value_or("");
    if (exec.api_version != "client.authentication.k8s.io/v1" && exec.api_version != "client.authentication.k8s.io/v1beta1")
        return util::fail(fmt::format("{} asks for the unsupported apiVersion \"{}\"", f.where(), exec.api_version));
    const std::string command = QV_TRY(f.text("command")).value_or("");
    if (command.empty()) return util::fail(fmt::format("{} has no command", f.where()));
    if (command.find('/') != std::string::npos) {
        exec.program = resolve(base, command);
    } else if (auto found = util::find_executable(command)) {
        exec.program = *found;
    } else {
        return util::fail(fmt::format("{}: the program \"{}\" is not on PATH", f.where(), command));
    }
    exec.args = QV_TRY(f.texts("args"));
    if (const Node* env = f.node("env"); !absent(env)) {
        if (env->kind != Node::Kind::Sequence) return util::fail(fmt::format("env of {} must be a list", f.where()));
        for (const auto& item : env->items) {
            Fields e(item.get(), "an env entry of " + f.where());
            auto name = QV_TRY(e.text("name"));
            auto value = QV_TRY(e.text("value"));
            if (!name || name->empty()) return util::fail(fmt::format("{} has no name", e.where()));
            exec.env.emplace_back(*name, value.value_or(""));
        }
    }
    exec.provide_cluster_info = QV_TRY(f.flag("provideClusterInfo"));
    exec.interactive_mode = QV_TRY(f.text("interactiveMode")).value_or("");
    return exec;
}

util::Status read_user(const Fields& f, const std::filesystem::path& base, ClientConfig& config) {
    if (auto token = QV_TRY(f.text("token")); token && !token->empty()) {
        config.bearer_token.emplace(*token);
        util::wipe(*token);
    } else if (auto file = QV_TRY(f.text("tokenFile")); file && !file->empty()) {
        auto text = QV_TRY(read_file(resolve(base, *file), "tokenFile"));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        config.bearer_token.emplace(text);
        util::wipe(text);
    }
    config.client_cert_pem = QV_TRY(pem(f, base, "client-certificate", "client-certificate-data"));
    if (auto key = QV_TRY(pem(f, base, "client-key", "client-key-data"))) {
        config.client_key_pem.emplace(*key);
        util::wipe(*key);
    }
    if (config.client_cert_pem && !config.client_key_pem)
        return util::fail(fmt::format("{} has a client certificate but no client-key or client-key-data", f.where()));
    if (config.client_key_pem && !config.client_cert_pem)
        return util::fail(fmt::format("{} has a client key but no client-certificate or client-certificate-data", f.where()));
    if (auto user = QV_TRY(f.text("username")); user && !user->empty()) config.username = *user;
    if (auto password = QV_TRY(f.text("password")); password && !password->empty()) {
        config.password.emplace(*password);
        util::wipe(*password);
    }
    if (config.bearer_token && (config.username || config.password))
        return util::fail(fmt::format("{} sets both a token and a username/password", f.where()));
    config.impersonate_user = QV_TRY(f.text("as")).value_or("");
    config.impersonate_groups = QV_TRY(f.texts("as-groups"));

    const Node* provider = f.node("auth-provider");
    const Node* exec = f.node("exec");
    if (!absent(provider) && !absent(exec))
        return util::fail(fmt::format("{} sets both exec and auth-provider", f.where()));
    if (!absent(provider)) {
        // Only an OpenID Connect provider with its ID token can be used without the provider's
        // own refresh machinery; the others are long retired from the standard clients.
        Fields p(provider, "the auth-provider of " + f.where());
        const std::string name = QV_TRY(p.text("name")).value_or("");
        std::optional<std::string> id_token;
        if (const Node* cfg = p.node("config"); cfg != nullptr) id_token = QV_TRY(Fields(cfg, p.where()).text("id-token"));
        if (name != "oidc" || !id_token || id_token->empty())
            return util::fail(fmt::format("{} uses the auth-provider \"{}\", which is not supported; use an exec credential "
                                          "plugin instead",
                                          f.where(), name));
        config.bearer_token.emplace(*id_token);
        util::wipe(*id_token);
    }
    if (!absent(exec)) config.exec = QV_TRY(read_exec(exec, base, f.where()));
    return {};
}

util::Result<NodePtr> parse_document(std::string_view text, std::string_view origin) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto root = doc::yaml::parse(text);
    if (!root) return util::fail(fmt::format("{} is not a kubeconfig: {}", origin, root.error().chain()));
    if (!*root || (*root)->kind != Node::Kind::Mapping)
        return util::fail(fmt::format("{} is not a kubeconfig: the document is not a mapping", origin));
    return *root;
}

util::Result<std::string> current_context_of(const Node* root, std::string_view origin) {
    auto current = QV_TRY(Fields(root, std::string(origin)).text("current-context"));
    if (!current || current->empty())
        return util::fail(fmt::format("{} has no current-context and no context was chosen", origin));
    return std::move(*current);
}

}  // namespace

util::Result<ClientConfig> client_config_from_kubeconfig_text(std::string_view text, const std::filesystem::path& base,
                                                              std::string_view origin,
                                                              const std::optional<std::string>& context,
                                                              const Timeouts& timeouts) {
    const NodePtr root = QV_TRY(parse_document(text, origin));
    std::string context_name;
    if (context) {
        context_name = *context;
    } else {
        context_name = QV_TRY(current_context_of(root.get(), origin));
    }
    bool found = false;
    const Node* ctx = named_entry(root.get(), "contexts", "context", context_name, found);
    if (!found) return util::fail(fmt::format("context \"{}\" not found in {}", context_name, origin));
    if (ctx == nullptr) return util::fail(fmt::format("context \"{}\" in {} has no context details", context_name, origin));
    Fields c(ctx, fmt::format("context \"{}\"", context_name));
    const std::string cluster_name = QV_TRY(c.text("cluster")).value_or("");
    const std::string user_name = QV_TRY(c.text("user")).value_or("");

    ClientConfig config;
    config.timeouts = timeouts;
    if (auto ns = QV_TRY(c.text("namespace")); ns && !ns->empty()) config.default_namespace = *ns;

    const Node* cluster = named_entry(root.get(), "clusters", "cluster", cluster_name, found);
    if (!found)
        return util::fail(fmt::format("cluster \"{}\" of context \"{}\" not found in {}", cluster_name, context_name, origin));
    QV_TRY_VOID(read_cluster(Fields(cluster, fmt::format("cluster \"{}\"", cluster_name)), base, config));

    // A user entry the file lacks leaves the client without credentials.
    if (!user_name.empty()) {
        const Node* user = named_entry(root.get(), "users", "user", user_name, found);
        if (user != nullptr) QV_TRY_VOID(read_user(Fields(user, fmt::format("user \"{}\"", user_name)), base, config));
    }
    return config;
}

util::Result<ClientConfig> client_config_from_kubeconfig(const std::filesystem::path& path,
                                                         const std::optional<std::string>& context, const Timeouts& timeouts) {
    auto text = QV_TRY(read_file(path, "kubeconfig"));
    std::error_code ec;
    auto base = std::filesystem::absolute(path, ec).parent_path();
    auto config = client_config_from_kubeconfig_text(text, base, path.string(), context, timeouts);
    util::wipe(text);
    return config;
}

util::Result<std::string> kubeconfig_current_context(const std::filesystem::path& path) {
    auto text = QV_TRY(read_file(path, "kubeconfig"));
    auto root = parse_document(text, path.string());
    util::wipe(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return current_context_of(root->get(), path.string());
}

util::Status check_untrusted_kubeconfig(std::string_view text) {
    const NodePtr root = QV_TRY(parse_document(text, "the kubeconfig"));
    auto each = [&](std::string_view list, std::string_view body_key, auto&& check) -> util::Status {
        const Node* entries = member(root.get(), list);
        if (entries == nullptr || entries->kind != Node::Kind::Sequence) return {};
        for (const auto& entry : entries->items) {
            const Node* n = member(entry.get(), "name");
            const std::string name = n && n->is_scalar() ? n->text : std::string();
            const Node* body = member(entry.get(), body_key);
            if (!absent(body)) QV_TRY_VOID(check(Fields(body, fmt::format("{} \"{}\"", body_key, name))));
        }
        return {};
    };
    auto no_file = [](const Fields& f, std::initializer_list<std::string_view> keys) -> util::Status {
        for (auto key : keys)
            if (auto v = QV_TRY(f.text(key)); v && !v->empty())
                return util::fail(fmt::format("{} names a local file ({}), which a kubeconfig from a cluster node may not do",
                                              f.where(), key));
        return {};
    };
    QV_TRY_VOID(each("clusters", "cluster", [&](const Fields& f) -> util::Status {
        if (auto insecure = f.flag("insecure-skip-tls-verify"); !insecure || *insecure)
            return util::fail(fmt::format(
                "{} turns off the server certificate check (insecure-skip-tls-verify), which a kubeconfig from a cluster "
                "node may not do",
                f.where()));
        // The installer's API requests carry tokens and secrets: they go to the server itself.
        if (auto proxy = QV_TRY(f.text("proxy-url")); proxy && !proxy->empty())
            return util::fail(fmt::format(
                "{} sends the API traffic through a proxy (proxy-url), which a kubeconfig from a cluster node may not do",
                f.where()));
        return no_file(f, {"certificate-authority"});
    }));
    return each("users", "user", [&](const Fields& f) -> util::Status {
        if (!absent(f.node("exec")))
            return util::fail(
                fmt::format("{} runs a credential plugin (exec), which a kubeconfig from a cluster node may not do", f.where()));
        if (!absent(f.node("auth-provider")))
            return util::fail(
                fmt::format("{} uses an auth-provider, which a kubeconfig from a cluster node may not do", f.where()));
        return no_file(f, {"client-certificate", "client-key", "tokenFile"});
    });
}

}  // namespace installer_commons::kube
