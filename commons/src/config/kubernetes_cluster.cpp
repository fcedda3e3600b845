/*
 * Reads and writes cluster access records, and deletes temporary kubeconfig files when their
 * handle goes away. A cluster's auth method is a named variant: the reader picks a record reader
 * by name and each of those returns its struct as the common variant type, while the writer takes
 * the name from a table by the variant's index. The names in the table, the reader's cases and the
 * variant must therefore agree.
 */
#include "config/kubernetes_cluster.h"

#include <system_error>

#include "doc/typed_values.h"
#include "doc/variant.h"

namespace installer_commons::config {

KubeconfigTempFile::~KubeconfigTempFile() {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the program. A file that is already gone is no error.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

const std::vector<std::string_view>& kubernetes_auth_method_names() {
    static const std::vector<std::string_view> names{"KubeconfigFile", "ServiceAccountToken", "ClientCertificate"};
    return names;
}

namespace {

util::Result<KubernetesAuthMethod> read_kubeconfig_file(const doc::Cursor& c, std::string_view record) {
    // temp_file has no entry, so a KubeconfigFile read from a document holds a null handle and
    // releasing it deletes nothing.
    static const std::vector<doc::Field<KubeconfigFile>> fields{
        doc::required<KubeconfigFile, std::filesystem::path>("path", &KubeconfigFile::path, doc::read_path),
        doc::optional<KubeconfigFile, std::string>("context", &KubeconfigFile::context, doc::read_string),
    };
    // QV_TRY unwraps the struct so that it can convert to the variant that all three readers
    // return.
    return QV_TRY(doc::read_record(c, record, fields));
}

util::Result<KubernetesAuthMethod> read_service_account_token(const doc::Cursor& c, std::string_view record) {
    static const std::vector<doc::Field<ServiceAccountToken>> fields{
        doc::required<ServiceAccountToken, std::string>("server_url", &ServiceAccountToken::server_url, doc::read_string),
        doc::required<ServiceAccountToken, util::SecretString>("token", &ServiceAccountToken::token, doc::read_secret_text),
    };
    return QV_TRY(doc::read_record(c, record, fields));
}

util::Result<KubernetesAuthMethod> read_client_certificate(const doc::Cursor& c, std::string_view record) {
    static const std::vector<doc::Field<ClientCertificate>> fields{
        doc::required<ClientCertificate, std::string>("server_url", &ClientCertificate::server_url, doc::read_string),
        doc::required<ClientCertificate, std::string>("client_cert", &ClientCertificate::client_cert, doc::read_string),
        doc::required<ClientCertificate, util::SecretString>("client_key", &ClientCertificate::client_key,
                                                             doc::read_secret_text),
    };
    return QV_TRY(doc::read_record(c, record, fields));
}

}  // namespace

util::Result<KubernetesAuthMethod> read_kubernetes_auth_method(const doc::Cursor& c) {
    // These names must match kubernetes_auth_method_names, which the writer uses; a name changed
    // in one place only would make written documents unreadable here.
    static const std::vector<doc::VariantCase<KubernetesAuthMethod>> cases{
        {"KubeconfigFile", read_kubeconfig_file},
        {"ServiceAccountToken", read_service_account_token},
        {"ClientCertificate", read_client_certificate},
    };
    return doc::read_struct_variant(c, "KubernetesAuthMethod", cases);
}

util::Result<KubernetesCluster> read_kubernetes_cluster(const doc::Cursor& c) {
    static const std::vector<doc::Field<KubernetesCluster>> fields{
        doc::required<KubernetesCluster, std::string>("name", &KubernetesCluster::name, doc::read_string),
        doc::required<KubernetesCluster, std::string>("server_url", &KubernetesCluster::server_url, doc::read_string),
        doc::required<KubernetesCluster, KubernetesAuthMethod>("auth_method", &KubernetesCluster::auth_method,
                                                               read_kubernetes_auth_method),
    };
    return doc::read_record(c, "KubernetesCluster", fields);
}

util::Result<doc::Value> write_kubernetes_auth_method(const KubernetesAuthMethod& method) {
    auto v = doc::Value::mapping();
    if (const auto* file = std::get_if<KubeconfigFile>(&method)) {
        // The one step in this function that can fail; the error goes straight to the caller and
        // the partly filled mapping is dropped.
        v.set("path", QV_TRY(doc::path_value(file->path)));
        v.set("context", file->context ? doc::Value::string(*file->context) : doc::Value::null());
    } else if (const auto* token = std::get_if<ServiceAccountToken>(&method)) {
        v.set("server_url", doc::Value::string(token->server_url));
        v.set("token", doc::secret_value(token->token));
    } else {
        // The only alternative left of the three; a fourth would make std::get throw here.
        const auto& cert = std::get<ClientCertificate>(method);
        v.set("server_url", doc::Value::string(cert.server_url));
        v.set("client_cert", doc::Value::string(cert.client_cert));
        v.set("client_key", doc::secret_value(cert.client_key));
    }
    // The index follows the variant's declaration order: a ServiceAccountToken has index 1 and
    // gets the second name.
    return doc::Value::variant(std::string(kubernetes_auth_method_names()[method.index()]), std::move(v));
}

util::Result<doc::Value> write_kubernetes_cluster(const KubernetesCluster& cluster) {
    auto v = doc::Value::mapping();
    v.set("name", doc::Value::string(cluster.name));
    v.set("server_url", doc::Value::string(cluster.server_url));
    v.set("auth_method", QV_TRY(write_kubernetes_auth_method(cluster.auth_method)));
    return v;
}

}  // namespace installer_commons::config
