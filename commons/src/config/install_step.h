#pragma once
// The installer's four top-level steps; a configuration selects a set of them.
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

enum class InstallStep { vm, k8s, kubeconfig, bundle };

using InstallSteps = std::set<InstallStep>;

// The names in declaration order: "vm", "k8s", "kubeconfig", "bundle".
const std::vector<std::string_view>& install_step_names();
std::string_view install_step_name(InstallStep step);
// The step a name stands for, exactly as written; none for any other text.
std::optional<InstallStep> install_step_from_name(std::string_view name);

// All four steps: the set of a document without `install_steps`.
InstallSteps default_install_steps();

util::Result<InstallSteps> read_install_steps(const doc::Cursor& c);
doc::Value write_install_steps(const InstallSteps& steps);

}  // namespace installer_commons::config
