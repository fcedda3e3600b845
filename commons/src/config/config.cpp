#include "config/config.h"

#include "doc/json.h"
#include "doc/yaml.h"

namespace installer_commons::config {
namespace {

template <typename T>
doc::Value optional_section(const std::optional<T>& section, doc::Value (*write)(const T&)) {
    return section ? write(*section) : doc::Value::null();
}

}  // namespace

Config default_config() { return Config{}; }

util::Result<Config> read_config(const doc::Cursor& c) {
    static const std::vector<doc::Field<Config>> fields{
        doc::required<Config, Settings>("settings", &Config::settings, read_settings),
        doc::defaulted<Config, InstallSteps>("install_steps", &Config::install_steps, read_install_steps,
                                             default_install_steps),
        doc::optional<Config, Infrastructure>("infrastructure", &Config::infrastructure, read_infrastructure),
        doc::optional<Config, BundleInput>("products", &Config::products, read_bundle_input),
        doc::optional<Config, CertManagerInput>("cert_manager", &Config::cert_manager, read_cert_manager_input),
        doc::optional<Config, PlatformCoreApplicationValues>("platform_core", &Config::platform_core,
                                                              read_platform_core),
    };
    return doc::read_record(c, "Config", fields);
}

util::Result<Config> read_config_yaml(std::string_view text) {
    auto root = QV_TRY(doc::yaml::parse(text));
    if (!root) {
        // An empty document reads as an empty mapping.
        static const doc::yaml::Node empty{};
        return read_config(doc::Cursor::yaml(empty));
    }
    return read_config(doc::Cursor::yaml(*root));
}

util::Result<Config> read_config_json(const nlohmann::json& value) { return read_config(doc::Cursor::json(value)); }

util::Result<doc::Value> config_to_value(const Config& config) {
    auto v = doc::Value::mapping();
    v.set("settings", QV_TRY(write_settings(config.settings)));
    v.set("install_steps", write_install_steps(config.install_steps));
    v.set("infrastructure", optional_section(config.infrastructure, write_infrastructure));
    v.set("products", optional_section(config.products, write_bundle_input));
    v.set("cert_manager", optional_section(config.cert_manager, write_cert_manager_input));
    v.set("platform_core", optional_section(config.platform_core, write_platform_core));
    return v;
}

util::Result<std::string> write_config_yaml(const Config& config) {
    auto value = config_to_value(config);
    if (!value) return util::fail(util::Error("Failed to serialize config to YAML", value.error()));
    auto text = doc::yaml::emit(*value);
    if (!text) return util::fail(util::Error("Failed to serialize config to YAML", text.error()));
    return std::move(*text);
}

util::Result<std::string> write_config_json(const Config& config) {
    auto value = QV_TRY(config_to_value(config));
    return doc::json::write(value);
}

}  // namespace installer_commons::config
