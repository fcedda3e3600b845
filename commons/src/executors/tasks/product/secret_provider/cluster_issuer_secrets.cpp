#include "executors/tasks/product/secret_provider/cluster_issuer_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "context/install_context.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::secret_provider {
namespace {

using config::CertManagerInput;

constexpr const char* missing_section = "config.cert_manager is required but was not provided";

// The whole file as UTF-8 text. The buffer is sized once, so no copy of the content is left
// behind in freed memory.
util::Result<util::SecretString> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return util::fail(std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return util::fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    std::string buffer(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            util::wipe(buffer);
            return util::fail(std::strerror(error));
        }
        if (n == 0) break;  // the file shrank while it was read
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    util::SecretString text(std::string_view(buffer).substr(0, filled));
    util::wipe(buffer);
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
    const std::string cert_path = util::expand_tilde(manual->cert_path);
    const std::string key_path = util::expand_tilde(manual->key_path);
    auto cert = read_text_file(cert_path);
    if (!cert)
        return util::fail(util::Error("failed to read manual TLS certificate from '" + cert_path + "'", cert.error()));
    auto key = read_text_file(key_path);
    if (!key) return util::fail(util::Error("failed to read manual TLS private key from '" + key_path + "'", key.error()));
    SecretData data;
    data.emplace("tls.crt", std::move(*cert));
    data.emplace("tls.key", std::move(*key));
    return data;
}

}  // namespace installer_commons::executors::tasks::product::secret_provider
