#pragma once
// The two secrets of the certificate issuer, from the configuration's `cert_manager` section:
// `cluster-issuer-dns01` (the DNS provider's credentials, with the dns01 method) and
// `cluster-issuer-manual-tls` (the operator's certificate and key files, with the manual
// method). Either answers none with another method, and fails without the section.
#include "executors/tasks/product/secret_provider/secret_provider.h"

namespace installer_commons::executors::tasks::product::secret_provider {

inline constexpr const char* cluster_issuer_dns01_provider_id = "cluster-issuer-dns01";
inline constexpr const char* cluster_issuer_manual_tls_provider_id = "cluster-issuer-manual-tls";

class ClusterIssuerDns01Provider : public SecretProvider {
public:
    using SecretProvider::SecretProvider;
    // The credentials map as configured; "config.cert_manager dns01.credentials is empty"
    // when it has no entry.
    util::Result<std::optional<SecretData>> secret_data(const context::InstallContext& context) const override;
};

class ClusterIssuerManualTlsProvider : public SecretProvider {
public:
    using SecretProvider::SecretProvider;
    // `tls.crt` and `tls.key`: the whole certificate and key files (a leading tilde expanded),
    // read anew at each call as UTF-8 text; their content is not checked.
    util::Result<std::optional<SecretData>> secret_data(const context::InstallContext& context) const override;
};

}  // namespace installer_commons::executors::tasks::product::secret_provider
