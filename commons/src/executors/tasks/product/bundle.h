#pragma once
// The product catalogue: the modules the installer can deploy, free values for the chart
// templates, and the declarations of the secret and value providers the charts draw on.
// Strings in it may hold template placeholders ("[[ values.global.hostname ]]"); they are
// read as ordinary text and filled in only when the deployment renders the catalogue.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "executors/tasks/product/bundle_deployer.h"
#include "executors/tasks/product/provider_config.h"
#include "util/error.h"

namespace installer_commons::executors::tasks::product {

struct Bundle {
    std::vector<BundleDeployer> bundles;
    // A JSON object: free values, keys in ascending byte order.
    nlohmann::json values = nlohmann::json::object();
    std::map<std::string, SecretProviderConfig> secret_providers;
    std::map<std::string, ValueProviderConfig> value_providers;
    bool operator==(const Bundle&) const = default;
};

// The catalogue environment variable: a path of a catalogue file.
inline constexpr const char* bundle_env_var = "INSTALLER_BUNDLE";

// Reads one catalogue document. Errors name the path of the offending node and its line and
// column; the first error ends the read.
util::Result<Bundle> parse_bundle_catalogue(std::string_view text);

// Loads the catalogue from its source, afresh on every call: the file named by
// `override_path` when it is set (the caller passes the process's catalogue-path override
// cell, set from the command line), else the file named by INSTALLER_BUNDLE when that is
// present (an empty value included), else the built-in text. A chosen source that fails is
// never replaced by a later one. File errors carry the system's description of the failure.
util::Result<Bundle> load_bundle_catalogue(const std::optional<std::string>& override_path);
// The same with the process's catalogue-path override cell (BUNDLE_PATH_OVERRIDE).
util::Result<Bundle> load_bundle_catalogue();

// The text that load_bundle_catalogue would parse, from the source it would choose, with the
// same read errors: a caller that keeps what it made of a text can tell whether it changed.
util::Result<std::string> read_bundle_catalogue_text(const std::optional<std::string>& override_path);
util::Result<std::string> read_bundle_catalogue_text();

// Reads a whole file as UTF-8 text.
util::Result<std::string> read_text_file(const std::string& path);

}  // namespace installer_commons::executors::tasks::product
