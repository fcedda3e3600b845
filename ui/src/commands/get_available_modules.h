#pragma once
// The module records that the wizard's Apps step shows: the catalogue's modules as a tree,
// each with its resource needs in CPU cores and whole MiB, and the conversion of the
// catalogue's resource quantities that the installed-module resources share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/invocation.h"
#include "executors/tasks/product/bundle.h"
#include "executors/tasks/product/resources.h"
#include "util/error.h"

namespace installer_ui::commands {

struct ModuleResources {
    double cpu = 0;               // cores
    std::uint64_t memory_mb = 0;  // whole MiB
    std::uint64_t storage_mb = 0;
    bool operator==(const ModuleResources&) const = default;
};

struct ModuleInfo {
    std::string id;
    std::string namespace_;
    std::string name;
    std::string description;
    std::string version;
    bool system = false;
    std::optional<std::vector<std::string>> dependencies;  // absent when the module lists none
    std::vector<ModuleInfo> children;
    ModuleResources resources;
};

// CPU: milli-cores with an "m" suffix, else cores; a text that is no number gives 0.
double cpu_cores(std::string_view text);
// Memory or storage: a resource quantity as whole MiB, any fraction dropped; a text that is no
// quantity gives 0. Fails for a quantity without a byte value in the unsigned 64-bit range (a
// negative one, one with a suffix below the unit, one of 16 EiB or more).
installer_commons::util::Result<std::uint64_t> quantity_mib(std::string_view text);

// The three quantities converted; an error names the field and the quantity.
installer_commons::util::Result<ModuleResources> bundle_resources(const installer_commons::executors::tasks::product::Resources& resources);

// A catalogue module and its children, at every depth, in catalogue order. An error names
// the module whose resources cannot be converted.
installer_commons::util::Result<ModuleInfo> module_info(const installer_commons::executors::tasks::product::BundleDeployer& module);

AnswerJson serialize_resources(const ModuleResources& resources);
// The records as a JSON array, members in the record's order, recursing into `children`.
AnswerJson serialize_module(const std::vector<ModuleInfo>& modules);

using CatalogueLoader = std::function<installer_commons::util::Result<installer_commons::executors::tasks::product::Bundle>()>;

// The command's body: loads the catalogue afresh (by default from its usual source) and
// answers the module records, or the loader's error text.
CommandAnswer get_available_modules(const CatalogueLoader& load);

}  // namespace installer_ui::commands
