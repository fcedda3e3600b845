#include "commands/validation.h"

#include <string>
#include <string_view>

#include "config/validation/domain.h"
#include "config/validation/field_errors.h"
#include "config/validation/ssh_settings.h"

namespace installer_ui::commands {
namespace {

using Json = nlohmann::json;
namespace validation = installer_commons::config::validation;

// The shell's argument error, as the command handler words it for every command.
std::string argument_error(std::string_view command, std::string_view key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

std::string found_type(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// The named text argument, or the argument error.
std::expected<std::string, Json> text_argument(std::string_view command, std::string_view key, const Json& args) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end())
        return std::unexpected(Json(argument_error(
            command, key, "command " + std::string(command) + " missing required key " + std::string(key))));
    if (!it->is_string())
        return std::unexpected(Json(argument_error(command, key, "invalid type: " + found_type(*it) + ", expected a string")));
    return it->get<std::string>();
}

// Null for an empty map; otherwise the map's JSON object as the rejection. A payload that
// cannot be written as JSON text is rejected with the writer's message instead.
ValidationAnswer answer(const validation::FieldErrorMap& map) {
    auto json = validation::validation_errors_to_json(map);
    if (!json) return Json(nullptr);
    try {
        (void)json->dump();
    } catch (const Json::exception& e) {
        return std::unexpected(Json(std::string(e.what())));
    }
    return std::unexpected(std::move(*json));
}

}  // namespace

ValidationAnswer validate_deployment_domain(const Json& args) {
    auto domain = text_argument("validate_deployment_domain", "domain", args);
    if (!domain) return std::unexpected(std::move(domain.error()));
    return answer(validation::validate_domain(*domain));
}

ValidationAnswer validate_ssh_private_key_path(const Json& args) {
    auto path = text_argument("validate_ssh_private_key_path", "path", args);
    if (!path) return std::unexpected(std::move(path.error()));
    return answer(validation::validate_key_path(*path));
}

}  // namespace installer_ui::commands
