#include "commands/validation.h"

#include <string>
#include <string_view>

#include "config/validation/domain.h"
#include "config/validation/field_errors.h"
#include "config/validation/ssh_settings.h"

namespace installer_ui::commands {
namespace {

namespace validation = installer_commons::config::validation;

// The named text argument, or the argument error.
std::expected<std::string, Json> text_argument(std::string_view command, std::string_view key, const Json& args) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end())
        return std::unexpected(Json(invalid_args(command, key, missing_key_message(command, key))));
    if (!it->is_string()) return std::unexpected(Json(invalid_args(command, key, invalid_type_message(*it, "a string"))));
    return it->get<std::string>();
}

// Null for an empty map; otherwise the map's JSON object as the rejection. A payload that
// cannot be written as JSON text is rejected with the writer's message instead.
CommandAnswer answer(const validation::FieldErrorMap& map) {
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

CommandAnswer validate_deployment_domain(const Json& args) {
    auto domain = text_argument("validate_deployment_domain", "domain", args);
    if (!domain) return std::unexpected(std::move(domain.error()));
    return answer(validation::validate_domain(*domain));
}

CommandAnswer validate_ssh_private_key_path(const Json& args) {
    auto path = text_argument("validate_ssh_private_key_path", "path", args);
    if (!path) return std::unexpected(std::move(path.error()));
    return answer(validation::validate_private_key_path(*path));
}

}  // namespace installer_ui::commands
