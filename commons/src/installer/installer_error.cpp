/*
 * Turns a failed stage into the wording shown to the user and the category sent to telemetry.
 * error_for_step picks the kind from an executor's display name, and the two lookup functions
 * translate that kind into a message prefix or a category.
 */
#include "installer/installer_error.h"

#include <array>
#include <utility>

namespace installer_commons::installer {

std::string_view installer_error_prefix(InstallerError::Kind kind) {
    // Indexed by the enum's position, so entries must follow the order of Kind: StateStore is 7
    // and picks the eighth entry. A new kind needs an entry at the same place here and in the
    // category table.
    static constexpr std::array<std::string_view, 8> prefixes{
        "missing configuration: ", "configuration error: ", "vm provisioning: ", "kubernetes provisioning: ",
        "kubeconfig setup: ",      "cert-manager: ",         "product install: ", "state store: "};
    return prefixes[static_cast<std::size_t>(kind)];
}

std::string_view installer_error_category(InstallerError::Kind kind) {
    static constexpr std::array<std::string_view, 8> categories{
        "missing_configuration", "configuration", "vm_provisioning", "kubernetes_provisioning",
        "kubeconfig_setup",      "cert_manager",  "product_install", "state_store"};
    return categories[static_cast<std::size_t>(kind)];
}

std::string InstallerError::text() const { return std::string(installer_error_prefix(kind_)) + error_.message(); }

std::string_view InstallerError::category() const { return installer_error_category(kind_); }

InstallerError error_for_step(std::string_view name, util::Error error) {
    using Kind = InstallerError::Kind;
    // Names are compared exactly, so an executor renamed without changing its entry here falls
    // through to ProductInstall, as any unlisted name does.
    static const std::pair<std::string_view, Kind> table[] = {
        {"Provision Virtual Machines", Kind::VmProvisioning},
        {"Validate provisioned VMs", Kind::VmProvisioning},
        {"Kubernetes Cluster Provisioning", Kind::KubernetesProvisioning},
        {"Gather cluster credentials", Kind::KubernetesProvisioning},
        {"Validate node connectivity", Kind::KubernetesProvisioning},
        {"Provision Kubernetes cluster (RKE2)", Kind::KubernetesProvisioning},
        {"Pre-flight Kubernetes capability checks", Kind::KubernetesProvisioning},
        {"Kubernetes Credentials Setup", Kind::KubeconfigSetup},
        {"CertManager", Kind::CertManager},
        {"NamespaceLabelEnsurer", Kind::CertManager},
    };
    // Moving the error inside the loop is sound because the function returns at once on the first
    // match.
    for (const auto& [n, kind] : table)
        if (n == name) return InstallerError(kind, std::move(error));
    return InstallerError(Kind::ProductInstall, std::move(error));
}

}  // namespace installer_commons::installer
