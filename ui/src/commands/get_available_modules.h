#pragma once
// The module records that the wizard's Apps step shows: the catalogue's modules as a tree,
// each with its resource needs in CPU cores and whole MiB, and the conversion of the
// catalogue's resource quantities that the installed-module resources share.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The module records of a read catalogue, or the error naming the module that fails.
CommandAnswer available_modules(const installer_commons::executors::tasks::product::Bundle& catalogue);

// The command's body over a loader: loads the catalogue afresh and answers the module
// records, or the loader's error text.
CommandAnswer get_available_modules(const CatalogueLoader& load);

// The module list of the catalogue text read last, kept for the process by the text's SHA-256.
// The command reads its source on every call (a file removed or spoiled since answers its
// error) and parses it again only when the text is not the kept one.
class ModuleListMemo {
public:
    static ModuleListMemo& process();
    // The answer for this catalogue text: the kept one, else the one parsed now (then kept).
    CommandAnswer answer(std::string_view text);
    void keep(std::string_view text, const installer_commons::executors::tasks::product::Bundle& catalogue);

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest_of(std::string_view text);
    void keep(const Digest& key, const CommandAnswer& answer);

    std::mutex mutex_;
    std::optional<Digest> key_;
    CommandAnswer answer_;
};

// The set-up's catalogue hook: keeps the module list of the catalogue the installer was built with.
void keep_module_list(const installer_commons::executors::tasks::product::Bundle& catalogue, std::string_view text);

}  // namespace installer_ui::commands
