/*
 * Keeps the rule that a call is answered exactly once and builds the texts for bad arguments. A
 * Responder hands the first answer to its delivery function and drops later ones; when no body has
 * answered, its destructor sends an error in their place. The missing-key and wrong-type texts are
 * meant to be passed to invalid_args as its message, and nesting_error wraps its own text the same
 * way for members of an argument object.
 */
#include "commands/invocation.h"

#include <algorithm>
#include <utility>
#include <vector>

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
    // The exchange sets the flag and reads its old value in one atomic step, so of two threads
    // answering together only one gets past this line. The flag is set before delivery, so an
    // answer made from inside deliver_ is dropped as well.
    if (answered_.exchange(true)) return;
    if (deliver_) deliver_(std::move(answer));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

namespace {

// The levels of arrays and objects above the deepest value of `value`, or more than `limit`
// once that is passed (then counting stops).
std::size_t nesting(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        auto [node, above] = pending.back();
        pending.pop_back();
        // Only arrays and objects add a level, even empty ones: 5 gives 0, [] gives 1 and [[1]]
        // gives 2.
        if (!node->is_structured()) continue;
        const std::size_t level = above + 1;
        deepest = std::max(deepest, level);
        if (deepest > limit) return deepest;
        for (const auto& child : *node) pending.emplace_back(&child, level);
    }
    return deepest;
}

constexpr std::size_t max_argument_nesting = 128;
constexpr std::string_view too_deep = "recursion limit exceeded";

}  // namespace

std::optional<std::string> nesting_error(std::string_view command, const Json& args) {
    if (!args.is_object()) {
        if (nesting(args, max_argument_nesting) <= max_argument_nesting) return std::nullopt;
        return "invalid args for command `" + std::string(command) + "`: " + std::string(too_deep);
    }
    // Each member is measured on its own, so the argument object itself is not counted: in
    // {"config": X}, X may have 128 levels, and 129 is refused under the key "config".
    for (const auto& [key, value] : args.items())
        if (nesting(value, max_argument_nesting) > max_argument_nesting)
            return invalid_args(command, key, too_deep);
    return std::nullopt;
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
        // dump adds the quotes and escapes itself. The replace handler puts U+FFFD where bytes are
        // not UTF-8; the default handler would throw while the error text is being built.
        case Json::value_t::string: found = "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace); break;
        case Json::value_t::array: found = "sequence"; break;
        case Json::value_t::object: found = "map"; break;
        default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace installer_ui::commands
