#pragma once
// Small helpers shared by the section tests: read a document from YAML or JSON text and give
// the reading error's text, or write it back.
#include <string>

#include "config/config.h"
#include "doc/json.h"
#include "support/env_guard.h"

namespace qv_config_test {

inline const char* const minimal = "settings:\n  name: n\n  env: e\n";
inline const char* const minimal_json = R"("settings":{"name":"n","env":"e"})";

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

inline std::string yaml_error(const std::string& text) {
    auto c = installer_commons::config::read_config_yaml(text);
    return c ? std::string("<read fine>") : c.error().message();
}

inline std::string json_error(const std::string& text) {
    auto j = installer_commons::doc::json::parse(text);
    if (!j) return "<bad json: " + j.error().message() + ">";
    auto c = installer_commons::config::read_config_json(*j);
    return c ? std::string("<read fine>") : c.error().message();
}

// A document with one more top-level key, in YAML (`key: value` lines after the settings).
inline std::string with_yaml(const std::string& rest) { return std::string(minimal) + rest; }
// A JSON document holding the settings and one more key's text.
inline std::string with_json(const std::string& key, const std::string& value) {
    return "{" + std::string(minimal_json) + ",\"" + key + "\":" + value + "}";
}

inline installer_commons::util::Result<installer_commons::config::Config> read_json_text(const std::string& text) {
    auto j = installer_commons::doc::json::parse(text);
    if (!j) return std::unexpected(j.error());
    return installer_commons::config::read_config_json(*j);
}

// Sets (or, given no value, unsets) one environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) {
        if (value) guard_.set(name, value);
        else guard_.unset(name);
    }

private:
    qv_test::EnvGuard guard_;
};

}  // namespace qv_config_test
