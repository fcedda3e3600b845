#pragma once
// One call of the page: a command name, one JSON object of arguments, and the answer channel,
// which resolves the page's promise with a JSON value or rejects it with an error value (a
// text, or a field-error map for the validation commands). Answered exactly once.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer_ui::commands {

using Json = nlohmann::json;
// The value of a successful answer keeps its members in the order the body wrote them (the
// configuration and the module records are answered in declaration order).
using AnswerJson = nlohmann::ordered_json;
// The value on success, the error value on failure.
using CommandAnswer = std::expected<AnswerJson, Json>;

class Responder {
public:
    explicit Responder(std::function<void(CommandAnswer)> deliver) : deliver_(std::move(deliver)) {}
    ~Responder();
    void resolve(AnswerJson value) { answer(CommandAnswer(std::move(value))); }
    void reject(Json error) { answer(std::unexpected(std::move(error))); }
    void answer(CommandAnswer answer);

private:
    std::function<void(CommandAnswer)> deliver_;
    std::atomic<bool> answered_{false};
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    std::shared_ptr<Responder> responder;
};

// The shell's argument error: "invalid args `KEY` for command `COMMAND`: MESSAGE".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);
// The shell's argument error for the first argument (a member of `args`, or `args` itself when it
// is not an object) that nests arrays and objects deeper than a configuration document may (128
// levels): "... recursion limit exceeded". Counted without recursion and before anything copies
// the arguments, whose copy, comparison and printing recurse.
std::optional<std::string> nesting_error(std::string_view command, const Json& args);
// The reader's message for a missing key: "command COMMAND missing required key KEY".
std::string missing_key_message(std::string_view command, std::string_view key);
// The reader's message for a value of the wrong JSON type: "invalid type: string \"x\", expected a boolean".
std::string invalid_type_message(const Json& value, std::string_view expected);

}  // namespace installer_ui::commands
