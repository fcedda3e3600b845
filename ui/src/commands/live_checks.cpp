/*
 * Runs the mail and certificate-manager checks on the page's JSON and turns each outcome into null
 * or a rejection value. Both functions take the same path: find the argument, let the mock-data
 * flag end the call early, read the JSON into typed values, then run the check with the caller's
 * options. JSON that the reader refuses becomes a field-error map through schema_error, so the
 * page gets it in the same form as a failed check.
 */
#include "commands/live_checks.h"

#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "config/config.h"
#include "config/platform_core.h"
#include "config/validation/field_errors.h"

namespace installer_ui::commands {

namespace {

namespace config = installer_commons::config;
namespace validation = installer_commons::config::validation;
using nlohmann::json;

// No payload means the map held nothing to report, and the call resolves with null.
ValidationAnswer answer(const validation::FieldErrorMap& map) {
    if (auto payload = validation::validation_errors_to_json(map)) return std::unexpected(std::move(*payload));
    return json(nullptr);
}

}  // namespace

ValidationAnswer validate_smtp_client_values(const json& arguments, const validation::SmtpTestOptions& options) {
    constexpr std::string_view command = "validate_smtp_client_values";
    const auto client = arguments.is_object() ? arguments.find("smtpClient") : arguments.end();
    // The type test comes first, so `client` is only dereferenced below when the arguments are an
    // object that has the key.
    if (!arguments.is_object() || client == arguments.end())
        return std::unexpected(json(invalid_args(command, "smtpClient", missing_key_message(command, "smtpClient"))));
    bool mock = false;
    // A missing or null flag counts as false; any other value that is not a boolean, such as 1 or
    // "true", is an argument error.
    if (const auto flag = arguments.find("autoFilledWithMockData"); flag != arguments.end() && !flag->is_null()) {
        if (!flag->is_boolean())
            return std::unexpected(
                json(invalid_args(command, "autoFilledWithMockData", invalid_type_message(*flag, "a boolean"))));
        mock = flag->get<bool>();
    }
    // Mock data ends the call before smtpClient is read, so even a client value of the wrong shape
    // resolves here.
    if (mock) return json(nullptr);
    auto values = config::read_smtp_client_values_json(*client);
    if (!values) return answer(validation::schema_error(values.error().chain()));
    return answer(validation::check_smtp_client_values(*values, options));
}

ValidationAnswer validate_cert_manager_data(const json& arguments, const config::Http01Options& options) {
    constexpr std::string_view command = "validate_cert_manager_data";
    const auto value = arguments.is_object() ? arguments.find("config") : arguments.end();
    if (!arguments.is_object() || value == arguments.end())
        return std::unexpected(json(invalid_args(command, "config", missing_key_message(command, "config"))));
    if (value->is_object()) {
        const auto mock = value->find("autoFilledWithMockData");
        // Here the flag sits inside the configuration, and a value that is not a boolean is no
        // argument error: it falls through to the reader below.
        if (mock != value->end() && mock->is_boolean() && mock->get<bool>()) return json(nullptr);
    }
    auto cfg = config::read_config_json(*value);
    if (!cfg) return answer(validation::schema_error(cfg.error().chain()));
    if (!cfg->cert_manager) return json(nullptr);
    // Without global settings the check gets an empty hostname.
    const std::string hostname = cfg->settings.global ? cfg->settings.global->hostname : std::string();
    auto map = config::validate_cert_manager_input(*cfg->cert_manager, hostname, cfg->infrastructure, cfg->settings.ssh,
                                                   options);
    if (!map) return json(nullptr);
    return answer(*map);
}

}  // namespace installer_ui::commands
