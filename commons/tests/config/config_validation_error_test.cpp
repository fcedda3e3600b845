/*
 * Pins the index, name and printed text of the config validation errors, and checks that they copy
 * and compare by value. An error is built from one of its nested kinds, which decides the index
 * and the name, while the data in it fills in the rest of the printed text. One table walks
 * through the kinds in index order; further tests cover step names, id formats, an absent target
 * and the escaping of texts. A reordered kind, a renamed field or a changed escape therefore fails
 * here.
 */
#include <gtest/gtest.h>

#include "config/config_validation_error.h"

using namespace installer_commons;
using E = config::ConfigValidationError;

namespace {

// Reports a malformed id as a test failure and then goes on with a default value, so the caller
// never reads from an empty result.
util::Uuid id(std::string_view text) {
    auto u = util::Uuid::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u ? *u : util::Uuid{};
}

}  // namespace

// Three shapes of output appear. A kind without data prints its bare name, one with a single
// unnamed value puts it in parentheses, and one with named fields lists them in braces. Texts are
// quoted, ids and steps are not, and an optional text is wrapped as `Some("smtp.host")` or printed
// as `None`.
TEST(ConfigValidationError, PrintedForms) {
    const auto module = id("0f8fad5b-d9cb-469f-a165-70867728950e");
    const struct {
        E error;
        // The position of the kind among the alternatives. Inserting a kind in the middle shifts
        // all later numbers, and with them the rows below.
        std::size_t index;
        std::string printed;
    } cases[] = {
        {E::MissedCloudConfig{}, 0, "MissedCloudConfig"},
        {E::MissedCloudPassword{}, 1, "MissedCloudPassword"},
        {E::MissedVmProvisioningConfig{}, 2, "MissedVmProvisioningConfig"},
        {E::MissedSshConfig{}, 3, "MissedSshConfig"},
        {E::MissedSshPrivateKey{}, 4, "MissedSshPrivateKey"},
        {E::SshPrivateKeyNotFound{"/root/.ssh/id_rsa"}, 5, R"(SshPrivateKeyNotFound("/root/.ssh/id_rsa"))"},
        {E::MissedClusterCredentials{}, 6, "MissedClusterCredentials"},
        {E::InvalidConfiguration{}, 7, "InvalidConfiguration"},
        {E::MissedHarborConfig{}, 8, "MissedHarborConfig"},
        {E::UnknownBundle{module}, 9, "UnknownBundle(0f8fad5b-d9cb-469f-a165-70867728950e)"},
        {E::CircularBundleDependency{module}, 10, "CircularBundleDependency(0f8fad5b-d9cb-469f-a165-70867728950e)"},
        {E::CertManagerFileMissing{"cert_file", "/etc/tls/cert.pem"}, 11,
         R"(CertManagerFileMissing { field: "cert_file", path: "/etc/tls/cert.pem" })"},
        {E::CertManagerMissedHttp01Email{}, 12, "CertManagerMissedHttp01Email"},
        {E::CertManagerInvalidHttp01Email{"not-an-address"}, 13, R"(CertManagerInvalidHttp01Email("not-an-address"))"},
        {E::CertManagerMissedDns01Values{}, 14, "CertManagerMissedDns01Values"},
        {E::HostnameIsRequired{}, 15, "HostnameIsRequired"},
        {E::SmtpInvalidEmail{}, 16, "SmtpInvalidEmail"},
        {E::PathDoesNotExist{}, 17, "PathDoesNotExist"},
        {E::UnknownSecretProvider{""}, 18, R"(UnknownSecretProvider(""))"},
        {E::MissedSecretProviderConfig{"harbor-pull-secret"}, 19, R"(MissedSecretProviderConfig("harbor-pull-secret"))"},
        {E::UnknownValueProvider{"platform-cor"}, 20, R"(UnknownValueProvider("platform-cor"))"},
        {E::MissingInstallStep{config::InstallStep::kubeconfig}, 21, "MissingInstallStep(Kubeconfig)"},
        {E::InvalidProviderTransform{"value-provider.platform-core", "smtp.host", "invalid CEL expression 'x.'"}, 22,
         R"(InvalidProviderTransform { scope: "value-provider.platform-core", target: Some("smtp.host"), message: "invalid CEL expression 'x.'" })"},
    };
    // Guards against rows being dropped by accident; adding a row means raising this number.
    ASSERT_EQ(std::size(cases), 23u);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.index(), c.index) << c.printed;
        EXPECT_EQ(c.error.to_string(), c.printed);
        // The name must be the start of the printed text. For `UnknownBundle(0f8f...)` the name
        // has 13 characters, and the first 13 of the text are `UnknownBundle`.
        EXPECT_EQ(c.printed.substr(0, c.error.name().size()), c.error.name());
    }
}

// Steps print capitalised here, as `Vm` or `K8s`, unlike the lower-case spelling that config
// documents use.
TEST(ConfigValidationError, StepsModuleIdsAndMissingTarget) {
    const std::pair<config::InstallStep, const char*> steps[] = {
        {config::InstallStep::vm, "MissingInstallStep(Vm)"},
        {config::InstallStep::k8s, "MissingInstallStep(K8s)"},
        {config::InstallStep::kubeconfig, "MissingInstallStep(Kubeconfig)"},
        {config::InstallStep::bundle, "MissingInstallStep(Bundle)"},
    };
    for (const auto& [step, printed] : steps) EXPECT_EQ(E(E::MissingInstallStep{step}).to_string(), printed);
    EXPECT_EQ("configuration error: " + E(E::MissingInstallStep{config::InstallStep::kubeconfig}).to_string(),
              "configuration error: MissingInstallStep(Kubeconfig)");

    // Whatever form the id was given in, it prints lower case and hyphenated.
    for (const char* form : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                             "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
        EXPECT_EQ(E(E::UnknownBundle{id(form)}).to_string(), "UnknownBundle(0f8fad5b-d9cb-469f-a165-70867728950e)") << form;
    }

    // Without a target the field is still printed, as `None`, so the list of fields doesn't change
    // with the data.
    EXPECT_EQ(E(E::InvalidProviderTransform{"secret-provider.harbor-pull-secret", std::nullopt, "must not be an empty map"})
                  .to_string(),
              R"(InvalidProviderTransform { scope: "secret-provider.harbor-pull-secret", target: None, message: "must not be an empty map" })");
}

TEST(ConfigValidationError, TextsAreEscapedOntoOneLine) {
    const struct {
        // Held as a string and not a C pointer, so the row with an embedded NUL keeps that last
        // character; it is appended separately because conversion from a literal would stop there.
        std::string text;
        std::string quoted;
    } cases[] = {
        {"a\"b", R"("a\"b")"},
        {"C:\\keys\\id", R"("C:\\keys\\id")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"tab\tcr\rnul" + std::string(1, '\0'), R"("tab\tcr\rnul\0")"},
        {"it's", R"("it's")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"c1 \u0085 nbsp \u00a0 shy \u00ad", R"("c1 \u{85} nbsp \u{a0} shy \u{ad}")"},
        {"e\u0301 zwj\u200d bom\ufeff ls\u2028", R"("e\u{301} zwj\u{200d} bom\u{feff} ls\u{2028}")"},
        {"unassigned \U000e0000 private \ue000", R"("unassigned \u{e0000} private \u{e000}")"},
        {"ünïcödé ✓ 日本 🚀", R"("ünïcödé ✓ 日本 🚀")"},
        {"bad \xff byte", R"("bad \xFF byte")"},
    };
    // Both the parenthesised and the braced shape are checked, as each has to apply the same
    // escaping to its texts.
    for (const auto& c : cases) {
        EXPECT_EQ(E(E::SshPrivateKeyNotFound{c.text}).to_string(), "SshPrivateKeyNotFound(" + c.quoted + ")") << c.quoted;
        EXPECT_EQ(E(E::CertManagerFileMissing{c.text, c.text}).to_string(),
                  "CertManagerFileMissing { field: " + c.quoted + ", path: " + c.quoted + " }");
    }
}

// Assigning another kind to the original destroys the texts it held. The copy must still have its
// kind and its target afterwards, which would fail if the two shared storage.
TEST(ConfigValidationError, CopiesOwnTheirTexts) {
    E original = E::InvalidProviderTransform{"scope", "target", "message"};
    E copy = original;
    original = E::MissedSshConfig{};
    EXPECT_TRUE(copy.is<E::InvalidProviderTransform>());
    EXPECT_EQ(std::get<E::InvalidProviderTransform>(copy.kind()).target, std::optional<std::string>("target"));
    EXPECT_NE(copy, original);
    EXPECT_EQ(original, E(E::MissedSshConfig{}));
}
