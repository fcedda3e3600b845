/*
 * Turns a configuration problem into its one-line printed form. The variant's index picks the name
 * from a table, and a chain of type tests collects the data the alternative carries, either as one
 * positional value or as named fields. to_string then joins the two: a positional value goes in
 * parentheses, and everything else, including kinds with no data, goes through the struct printer.
 */
#include "config/config_validation_error.h"

#include <array>

#include "util/debug_text.h"
#include "util/unicode.h"

namespace installer_commons::config {
namespace {

// Indexed by the variant's position, so the order must match the alternatives of Kind. The array
// size comes from the variant: one name too many does not compile, but one too few leaves an empty
// last name without an error.
constexpr std::array<std::string_view, std::variant_size_v<ConfigValidationError::Kind>> kind_names{
    "MissedCloudConfig",
    "MissedCloudPassword",
    "MissedVmProvisioningConfig",
    "MissedSshConfig",
    "MissedSshPrivateKey",
    "SshPrivateKeyNotFound",
    "MissedClusterCredentials",
    "InvalidConfiguration",
    "MissedHarborConfig",
    "UnknownBundle",
    "CircularBundleDependency",
    "CertManagerFileMissing",
    "CertManagerMissedHttp01Email",
    "CertManagerInvalidHttp01Email",
    "CertManagerMissedDns01Values",
    "HostnameIsRequired",
    "SmtpInvalidEmail",
    "PathDoesNotExist",
    "UnknownSecretProvider",
    "MissedSecretProviderConfig",
    "UnknownValueProvider",
    "MissingInstallStep",
    "InvalidProviderTransform",
};

// The step with a capital first letter: "Vm", "K8s", "Kubeconfig", "Bundle".
std::string step_text(InstallStep step) {
    std::string name(install_step_name(step));
    // The shift works only for a first letter from a to z, which every step name has: in k8s, 107
    // - 97 + 65 gives 75, a capital K.
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

using E = ConfigValidationError;

// The rendered values of a kind: one positional value, named values, or none.
struct Rendered {
    std::optional<std::string> single;
    std::vector<util::DebugField> named;
};

// A kind that carries data needs a branch here; without one it prints as its bare name. Ids go in
// unquoted, while paths and free text are quoted.
Rendered render(const E::Kind& kind) {
    Rendered r;
    if (auto* k = std::get_if<E::SshPrivateKeyNotFound>(&kind)) r.single = util::debug_quoted(k->path.native());
    else if (auto* k = std::get_if<E::UnknownBundle>(&kind)) r.single = k->id.to_string();
    else if (auto* k = std::get_if<E::CircularBundleDependency>(&kind)) r.single = k->id.to_string();
    else if (auto* k = std::get_if<E::CertManagerInvalidHttp01Email>(&kind)) r.single = util::debug_quoted(k->email);
    else if (auto* k = std::get_if<E::UnknownSecretProvider>(&kind)) r.single = util::debug_quoted(k->name);
    else if (auto* k = std::get_if<E::MissedSecretProviderConfig>(&kind)) r.single = util::debug_quoted(k->name);
    else if (auto* k = std::get_if<E::UnknownValueProvider>(&kind)) r.single = util::debug_quoted(k->name);
    else if (auto* k = std::get_if<E::MissingInstallStep>(&kind)) r.single = step_text(k->step);
    else if (auto* k = std::get_if<E::CertManagerFileMissing>(&kind))
        r.named = {{"field", util::debug_quoted(k->field)}, {"path", util::debug_quoted(k->path.native())}};
    else if (auto* k = std::get_if<E::InvalidProviderTransform>(&kind)) {
        std::optional<std::string> target;
        if (k->target) target = util::debug_quoted(*k->target);
        r.named = {{"scope", util::debug_quoted(k->scope)},
                   {"target", util::debug_optional(target)},
                   {"message", util::debug_quoted(k->message)}};
    }
    return r;
}

}  // namespace

std::string_view ConfigValidationError::name() const { return kind_names[kind_.index()]; }

std::string ConfigValidationError::to_string() const {
    Rendered r = render(kind_);
    std::string out(name());
    if (r.single) return out + "(" + *r.single + ")";
    return util::debug_struct(out, r.named, util::DebugLayout::one_line);
}

}  // namespace installer_commons::config
