/*
 * Supplies the certificate issuer's secret data from the cert_manager section, for one of its
 * methods per provider. Both providers decide in the same order: no section is an error, a
 * different method in the variant gives none, and after that a gap in the chosen method's own
 * settings or files is an error. The manual provider reads its two files through read_text_file
 * and adds the path to whatever reason that returns.
 */
#include "executors/tasks/product/secret_provider/cluster_issuer_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "context/install_context.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::secret_provider {
namespace {

using config::CertManagerInput;

constexpr const char* missing_section = "config.cert_manager is required but was not provided";

// The whole file as UTF-8 text; no copy of the content is left behind in freed memory.
util::Result<util::SecretString> read_text_file(const std::string& path) {
    // Only a regular file: a pipe or a device would hold the read open.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) return util::fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return util::fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    auto read = util::read_whole_file(path, util::Contents::secret);
    if (!read) return util::fail(read.error().text());
    util::SecretString text(*read);
    // Wiped before the UTF-8 test, so the buffer is also overwritten when that test fails.
    util::wipe(*read);
    if (!util::is_valid_utf8(text.expose())) return util::fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

util::Result<std::optional<SecretData>> ClusterIssuerDns01Provider::secret_data(
    const context::InstallContext& context) const {
    const auto& section = context.config.cert_manager;
    if (!section) return util::fail(missing_section);
    const auto* dns01 = std::get_if<CertManagerInput::Dns01>(&section->method);
    if (!dns01) return std::nullopt;
    // An error and not none: the dns01 method was chosen, and an empty map would otherwise go on
    // as a secret without any data.
    if (dns01->credentials.empty()) return util::fail("config.cert_manager dns01.credentials is empty");
    SecretData data;
    for (const auto& [name, value] : dns01->credentials) data.emplace(name, util::SecretString(value));
    return data;
}

util::Result<std::optional<SecretData>> ClusterIssuerManualTlsProvider::secret_data(
    const context::InstallContext& context) const {
    const auto& section = context.config.cert_manager;
    if (!section) return util::fail(missing_section);
    const auto* manual = std::get_if<CertManagerInput::Manual>(&section->method);
    if (!manual) return std::nullopt;
    // The expanded paths are used for reading and in the messages, so an error shows the file that
    // was really tried.
    const std::string cert_path = util::expand_tilde(manual->cert_path);
    const std::string key_path = util::expand_tilde(manual->key_path);
    // The certificate comes first, so its error is the one reported when both files are
    // unreadable.
    auto cert = read_text_file(cert_path);
    if (!cert)
        return util::fail(util::Error("failed to read manual TLS certificate from '" + cert_path + "'", cert.error()));
    auto key = read_text_file(key_path);
    if (!key) return util::fail(util::Error("failed to read manual TLS private key from '" + key_path + "'", key.error()));
    SecretData data;
    // Kubernetes requires exactly these two key names in a secret of type kubernetes.io/tls.
    data.emplace("tls.crt", std::move(*cert));
    data.emplace("tls.key", std::move(*key));
    return data;
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
