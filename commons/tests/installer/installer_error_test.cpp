/*
 * Pins how a failure is turned into the text and the category that the installer reports. The
 * first test goes through error_for_step, which picks the kind from the name of the failing step;
 * the second builds the remaining kinds directly. Both use wrapped errors to show that the text
 * carries just the outermost message.
 */
#include <gtest/gtest.h>

#include "installer/installer_error.h"

using namespace installer_commons;
using installer::error_for_step;
using installer::InstallerError;
using Kind = installer::InstallerError::Kind;

// Several step names share one kind, and a name that matches none falls back to product_install.
// The match is exact: "gather cluster credentials" in lower case and "Gather cluster credentials "
// with a trailing space both fall through to that default.
TEST(InstallerError, StepNamesChooseTheKind) {
    struct Case {
        const char* name;
        const char* text;
        const char* category;
    } cases[] = {
        {"Provision Virtual Machines", "vm provisioning: boom", "vm_provisioning"},
        {"Validate provisioned VMs", "vm provisioning: boom", "vm_provisioning"},
        {"Kubernetes Cluster Provisioning", "kubernetes provisioning: boom", "kubernetes_provisioning"},
        {"Gather cluster credentials", "kubernetes provisioning: boom", "kubernetes_provisioning"},
        {"Validate node connectivity", "kubernetes provisioning: boom", "kubernetes_provisioning"},
        {"Provision Kubernetes cluster (RKE2)", "kubernetes provisioning: boom", "kubernetes_provisioning"},
        {"Pre-flight Kubernetes capability checks", "kubernetes provisioning: boom", "kubernetes_provisioning"},
        {"Kubernetes Credentials Setup", "kubeconfig setup: boom", "kubeconfig_setup"},
        {"CertManager", "cert-manager: boom", "cert_manager"},
        {"NamespaceLabelEnsurer", "cert-manager: boom", "cert_manager"},
        {"Bundle", "product install: boom", "product_install"},
        {"gather cluster credentials", "product install: boom", "product_install"},
        {"Gather cluster credentials ", "product install: boom", "product_install"},
    };
    for (const auto& c : cases) {
        // The error wraps "cause" in the context "boom". Each expected text ends in "boom", so the
        // inner cause is left out of it.
        auto e = error_for_step(c.name, util::Error("cause").context("boom"));
        EXPECT_EQ(e.text(), c.text) << c.name;
        EXPECT_EQ(e.category(), c.category) << c.name;
    }
}

TEST(InstallerError, OtherKindsTextAndCategory) {
    // The inner "io" does not appear, as the text is the kind's prefix followed by the outermost
    // context.
    EXPECT_EQ(InstallerError(Kind::StateStore, util::Error("io").context("Failed to write meta file '/s/meta.yaml'")).text(),
              "state store: Failed to write meta file '/s/meta.yaml'");
    EXPECT_EQ(InstallerError(Kind::StateStore, util::Error("x")).category(), "state_store");
    EXPECT_EQ(InstallerError(Kind::MissingConfiguration, util::Error("x")).text(), "missing configuration: x");
    EXPECT_EQ(InstallerError(Kind::MissingConfiguration, util::Error("x")).category(), "missing_configuration");
    // A configuration error is made from a validation error instead of a util::Error, and its text
    // names the alternative that was given.
    EXPECT_EQ(InstallerError::configuration(config::ConfigValidationError::MissedCloudConfig{}).text(), "configuration error: MissedCloudConfig");
    EXPECT_EQ(InstallerError::configuration(config::ConfigValidationError::MissedCloudConfig{}).category(), "configuration");
}
