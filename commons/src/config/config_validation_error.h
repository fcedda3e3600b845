#pragma once
// One problem found in a configuration before or during an installation. The checks list
// them; the installation-run error shows one as "configuration error: " + to_string().
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/install_step.h"
#include "util/uuid.h"

namespace installer_commons::config {

class ConfigValidationError {
public:
    struct MissedCloudConfig {
        bool operator==(const MissedCloudConfig&) const = default;
    };
    struct MissedCloudPassword {
        bool operator==(const MissedCloudPassword&) const = default;
    };
    struct MissedVmProvisioningConfig {
        bool operator==(const MissedVmProvisioningConfig&) const = default;
    };
    struct MissedSshConfig {
        bool operator==(const MissedSshConfig&) const = default;
    };
    struct MissedSshPrivateKey {
        bool operator==(const MissedSshPrivateKey&) const = default;
    };
    struct SshPrivateKeyNotFound {
        std::filesystem::path path;
        bool operator==(const SshPrivateKeyNotFound&) const = default;
    };
    struct MissedClusterCredentials {
        bool operator==(const MissedClusterCredentials&) const = default;
    };
    struct InvalidConfiguration {
        bool operator==(const InvalidConfiguration&) const = default;
    };
    struct MissedHarborConfig {
        bool operator==(const MissedHarborConfig&) const = default;
    };
    struct UnknownBundle {
        util::Uuid id;
        bool operator==(const UnknownBundle&) const = default;
    };
    struct CircularBundleDependency {
        util::Uuid id;
        bool operator==(const CircularBundleDependency&) const = default;
    };
    struct CertManagerFileMissing {
        std::string field;  // the certificate-method setting's key
        std::filesystem::path path;
        bool operator==(const CertManagerFileMissing&) const = default;
    };
    struct CertManagerMissedHttp01Email {
        bool operator==(const CertManagerMissedHttp01Email&) const = default;
    };
    struct CertManagerInvalidHttp01Email {
        std::string email;
        bool operator==(const CertManagerInvalidHttp01Email&) const = default;
    };
    struct CertManagerMissedDns01Values {
        bool operator==(const CertManagerMissedDns01Values&) const = default;
    };
    struct HostnameIsRequired {
        bool operator==(const HostnameIsRequired&) const = default;
    };
    struct SmtpInvalidEmail {
        bool operator==(const SmtpInvalidEmail&) const = default;
    };
    struct PathDoesNotExist {
        bool operator==(const PathDoesNotExist&) const = default;
    };
    struct UnknownSecretProvider {
        std::string name;
        bool operator==(const UnknownSecretProvider&) const = default;
    };
    struct MissedSecretProviderConfig {
        std::string name;
        bool operator==(const MissedSecretProviderConfig&) const = default;
    };
    struct UnknownValueProvider {
        std::string name;
        bool operator==(const UnknownValueProvider&) const = default;
    };
    struct MissingInstallStep {
        InstallStep step;
        bool operator==(const MissingInstallStep&) const = default;
    };
    struct InvalidProviderTransform {
        std::string scope;                  // where the transform map stands
        std::optional<std::string> target;  // the failing entry's target path; none when the whole map is at fault
        std::string message;
        bool operator==(const InvalidProviderTransform&) const = default;
    };

    // In declaration order: the index of a kind is its position.
    using Kind = std::variant<MissedCloudConfig, MissedCloudPassword, MissedVmProvisioningConfig, MissedSshConfig,
                              MissedSshPrivateKey, SshPrivateKeyNotFound, MissedClusterCredentials, InvalidConfiguration,
                              MissedHarborConfig, UnknownBundle, CircularBundleDependency, CertManagerFileMissing,
                              CertManagerMissedHttp01Email, CertManagerInvalidHttp01Email, CertManagerMissedDns01Values,
                              HostnameIsRequired, SmtpInvalidEmail, PathDoesNotExist, UnknownSecretProvider,
                              MissedSecretProviderConfig, UnknownValueProvider, MissingInstallStep,
                              InvalidProviderTransform>;

    template <typename K>
        requires std::is_constructible_v<Kind, K&&>
    ConfigValidationError(K&& kind) : kind_(std::forward<K>(kind)) {}

    const Kind& kind() const { return kind_; }
    std::size_t index() const { return kind_.index(); }
    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    // The kind's name, for example "MissedHarborConfig".
    std::string_view name() const;

    // The one-line printed form: `MissedHarborConfig`, `UnknownBundle(<uuid>)`,
    // `SshPrivateKeyNotFound("<path>")`, `CertManagerFileMissing { field: "<f>", path: "<p>" }`,
    // `MissingInstallStep(Kubeconfig)`, `InvalidProviderTransform { scope: "<s>", target: None,
    // message: "<m>" }`; texts and paths quoted and escaped so that the form stays on one line.
    std::string to_string() const;

    bool operator==(const ConfigValidationError&) const = default;

private:
    Kind kind_;
};

inline std::ostream& operator<<(std::ostream& out, const ConfigValidationError& e) { return out << e.to_string(); }

}  // namespace installer_commons::config
