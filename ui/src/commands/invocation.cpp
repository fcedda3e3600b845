#include "commands/invocation.h"

#include "util/log.h"

namespace installer_ui::commands {

QV_LOG_TARGET("installer_ui::commands")

Responder::~Responder() {
    // A body that ends without answering would leave the page waiting for ever.
    if (!answered_.load()) {
        QV_WARN("a command ended without an answer; answering an error");
        answer(std::unexpected(Json("the command ended without an answer")));
    }
}

void Responder::answer(CommandAnswer answer) {
    if (answered_.exchange(true)) return;
    if (deliver_) deliver_(std::move(answer));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_type_message(const Json& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
        case Json::value_t::null: found = "null"; break;
        case Json::value_t::boolean: found = "boolean `" + std::string(value.get<bool>() ? "true" : "false") + "`"; break;
        case Json::value_t::number_integer: found = "integer `" + value.dump() + "`"; break;
        case Json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
        case Json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
        case Json::value_t::string: found = "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace); break;
        case Json::value_t::array: found = "sequence"; break;
        case Json::value_t::object: found = "map"; break;
        default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace installer_ui::commands
