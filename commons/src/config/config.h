#pragma once
// The installer configuration document: what the wizard builds, what the commands send as JSON,
// what the state store keeps as config.yaml.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/cert_manager.h"
#include "config/infrastructure.h"
#include "config/install_step.h"
#include "config/platform_core.h"
#include "config/products.h"
#include "config/settings.h"
#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

struct Config {
    Settings settings;
    InstallSteps install_steps = default_install_steps();
    std::optional<Infrastructure> infrastructure;
    std::optional<BundleInput> products;
    std::optional<CertManagerInput> cert_manager;
    std::optional<PlatformCoreApplicationValues> platform_core;

    bool operator==(const Config&) const = default;
};

// The document the installer uses when no stored configuration can be read.
Config default_config();

util::Result<Config> read_config_yaml(std::string_view text);
util::Result<Config> read_config_json(const nlohmann::json& value);
// Fails with "Failed to serialize config to YAML" and the writer's message as its cause.
util::Result<std::string> write_config_yaml(const Config& config);
// Compact JSON; fails only on custom values whose mapping keys JSON cannot represent.
util::Result<std::string> write_config_json(const Config& config);

// The shared reading of a document from a cursor, and its written tree (which fails on a path
// that is not valid UTF-8).
util::Result<Config> read_config(const doc::Cursor& c);
util::Result<doc::Value> config_to_value(const Config& config);

}  // namespace installer_commons::config
