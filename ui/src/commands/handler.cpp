/*
 * Routes each call from the wizard to the body of its command and sees that errors and exceptions
 * come back as answers. A static table gives every command its arguments and one of four kinds of
 * body, and the kind decides where the body runs: on the calling thread, as a posted task, or in
 * the queue for the installer mutex. Arguments are checked against the table before a body starts,
 * so bodies may rely on the checked types. Bodies run inside at_boundary, which turns an exception
 * into an error answer, and answers made here go out through deliver.
 */
#include "commands/handler.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/post.hpp>

#include "app/installer_state.h"
#include "commands/bodies.h"
#include "commands/locales.h"
#include "util/log.h"

namespace installer_ui::commands {

QV_LOG_TARGET("installer_ui::commands")

namespace {

// With `any` the key has to be present but its value, even null, goes to the body unchecked, so
// the body must read it with care.
enum class ArgKind { text, boolean, object, any, telemetry_event };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool required = true;
};

using PlainBody = CommandAnswer (*)(CommandContext&);
using LockedBody = CommandAnswer (*)(CommandContext&, InstallerGuard&);
using InPlace = CommandAnswer (*)(const Invocation&);
// Answers later, through the channel it is given.
using AnsweringBody = void (*)(std::shared_ptr<CommandContext>, Reply);

// The alternative held in `body` picks the route in invoke_handler, so changing a command's
// function type also changes its thread and locking.
struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    std::variant<InPlace, PlainBody, LockedBody, AnsweringBody> body;
};

// Reads the arguments the table names; an error text is the shell's argument error.
std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs, const Json& args) {
    // Checks in table order and stops at the first fault, so a call with several bad arguments
    // reports one. A command without arguments accepts whatever it is sent.
    for (const auto& spec : specs) {
        auto it = args.is_object() ? args.find(spec.key) : args.end();
        // Arguments that are no object count as having every key missing. The object test is
        // repeated so that `it` is looked at only when it came from find.
        if (!args.is_object() || it == args.end()) {
            if (!spec.required) continue;
            return invalid_args(command, spec.key, missing_key_message(command, spec.key));
        }
        const Json& value = *it;
        switch (spec.kind) {
            case ArgKind::text:
                if (!value.is_string()) return invalid_args(command, spec.key, invalid_type_message(value, "a string"));
                break;
            case ArgKind::boolean:
                // An optional boolean may be null as well as absent, so a body has to handle both.
                if (!spec.required && value.is_null()) break;
                if (!value.is_boolean()) return invalid_args(command, spec.key, invalid_type_message(value, "a boolean"));
                break;
            case ArgKind::object:
                if (!value.is_object()) return invalid_args(command, spec.key, invalid_type_message(value, "a map"));
                break;
            case ArgKind::telemetry_event: {
                static constexpr std::string_view variants = "expected one of `complete`, `failed`, `canceled`";
                if (!value.is_string())
                    return invalid_args(command, spec.key, invalid_type_message(value, "variant identifier"));
                auto text = value.get<std::string>();
                if (text != "complete" && text != "failed" && text != "canceled")
                    return invalid_args(command, spec.key, "unknown variant `" + text + "`, " + std::string(variants));
                break;
            }
            case ArgKind::any:
                break;
        }
    }
    return std::nullopt;
}

CommandAnswer greet(const Invocation& call) {
    // at() and get() would throw on a missing or non-text name; check_args has ruled both out
    // before this runs.
    std::string name = call.args.at("name").get<std::string>();
    return Json("Hello, " + name + "! Welcome to the Quorvane Installer.");
}

CommandAnswer get_system_locales(const Invocation&) { return Json(system_locales()); }

// Built on first use and not changed afterwards, so invoke_handler may keep a plain pointer to an
// entry in a task that runs later. Names and keys are views of string literals and stay valid too.
const std::vector<CommandSpec>& table() {
    static const std::vector<CommandSpec> t = {
        {"greet", {{"name", ArgKind::text}}, InPlace{&greet}},
        {"get_system_locales", {}, InPlace{&get_system_locales}},
        {"install", {{"config", ArgKind::any}}, LockedBody{&install}},
        {"download_config", {{"config", ArgKind::object}}, AnsweringBody{&download_config}},
        {"fetch_openstack_metadata", {{"credentials", ArgKind::any}}, PlainBody{&fetch_openstack_metadata}},
        {"get_available_modules", {}, PlainBody{&get_available_modules}},
        {"get_installed_modules", {}, LockedBody{&get_installed_modules}},
        {"get_installed_module_resources", {}, LockedBody{&get_installed_module_resources}},
        {"fetch_vm_cluster_resources", {{"params", ArgKind::any}}, PlainBody{&fetch_vm_cluster_resources}},
        {"send_telemetry",
         {{"event", ArgKind::telemetry_event}, {"config", ArgKind::any}, {"telemetryEnabled", ArgKind::boolean}},
         AnsweringBody{&send_telemetry}},
        {"validate_cert_manager_data", {{"config", ArgKind::any}}, PlainBody{&validate_cert_manager_data}},
        {"validate_smtp_client_values",
         {{"smtpClient", ArgKind::any}, {"autoFilledWithMockData", ArgKind::boolean, false}},
         PlainBody{&validate_smtp_client_values}},
        {"validate_deployment_domain", {{"domain", ArgKind::text}}, PlainBody{&validate_deployment_domain}},
        {"validate_ssh_private_key_path", {{"path", ArgKind::text}}, PlainBody{&validate_ssh_private_key_path}},
        {"first_time_installation", {}, LockedBody{&first_time_installation}},
        {"get_last_run", {}, LockedBody{&get_last_run}},
        {"get_config", {}, LockedBody{&get_config}},
        {"check_updates", {}, PlainBody{&check_updates}},
    };
    return t;
}

// Sized from the table, so a command added to it is listed too.
const std::vector<std::string_view>& names() {
    static const auto n = [] {
        std::vector<std::string_view> out;
        out.reserve(table().size());
        for (const auto& spec : table()) out.push_back(spec.name);
        return out;
    }();
    return n;
}

void deliver(const std::shared_ptr<Responder>& responder, CommandAnswer answer) {
    // A call without a responder still runs; its answer is dropped.
    if (responder) responder->answer(std::move(answer));
}

}  // namespace

// Covers only what the body does before it returns. Work that an AnsweringBody starts and leaves
// running is outside this try block and must report its own failures.
void at_boundary(std::string_view command, const std::shared_ptr<Responder>& responder, const std::function<void()>& body) {
    std::string what;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        // Copied, because the exception object is gone once the catch block ends.
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    QV_ERROR("command {} failed with an exception: {}", command, what);
    // A body that answered before it threw keeps its answer: the channel takes only the first.
    deliver(responder, std::unexpected(Json("Command " + std::string(command) + " failed: " + what)));
}

std::span<const std::string_view> command_names() { return names(); }

// Returns false only for a name that is not in the table, and then nothing has been answered. True
// means the call was taken over, with its answer, even an error, given now or later.
bool invoke_handler(const std::shared_ptr<app::App>& app, Invocation call) {
    const CommandSpec* spec = nullptr;
    for (const auto& s : table()) {
        if (s.name == call.command) {
            spec = &s;
            break;
        }
    }
    if (spec == nullptr) return false;

    // Comes before the split by kind, so it holds for every command, and is answered at once on
    // the calling thread.
    if (auto error = nesting_error(spec->name, call.args)) {
        deliver(call.responder, std::unexpected(Json(*error)));
        return true;
    }

    // Check, body and answer all happen on the calling thread before this returns, so such a body
    // must be short. That is also why the lambda may capture by reference.
    if (auto in_place = std::get_if<InPlace>(&spec->body)) {
        if (auto error = check_args(spec->name, spec->args, call.args)) {
            deliver(call.responder, std::unexpected(Json(*error)));
        } else {
            at_boundary(spec->name, call.responder, [&] { deliver(call.responder, (*in_place)(call)); });
        }
        return true;
    }

    // A command that needs the installer queues for the installer mutex here, in the order the
    // calls arrive, so that a second install sent right after a first one runs after it. Its
    // body then runs as a task of its own once the mutex is free.
    if (auto locked = std::get_if<LockedBody>(&spec->body)) {
        // Checked before queuing, so a malformed call is refused without waiting behind a running
        // install. The refusal is posted rather than delivered inside the caller's own call.
        if (auto error = check_args(spec->name, spec->args, call.args)) {
            auto responder = std::move(call.responder);
            boost::asio::post(app->runtime(), [responder, error = std::move(*error)]() {
                deliver(responder, std::unexpected(Json(error)));
            });
            return true;
        }
        // Takes the arguments out of the call, so the check above has to come first. The shared
        // context keeps them and the app alive until the mutex is free, which may be long after
        // this function has returned.
        auto ctx = std::make_shared<CommandContext>(CommandContext{app, std::string(spec->name), std::move(call.args)});
        auto responder = std::move(call.responder);
        auto mutex = app->try_state<app::InstallerMutex>();
        if (!mutex) {
            QV_ERROR("command {} arrived before the installer was set up", ctx->command);
            boost::asio::post(app->runtime(),
                              [responder]() { deliver(responder, std::unexpected(Json("The installer is not set up"))); });
            return true;
        }
        // A body may give the mutex up early; the guard ends here, after the answer, so the next
        // holder (a second install) starts only once this call has been answered.
        mutex->lock([ctx, responder, body = *locked](InstallerGuard guard) {
            // The guard goes in by reference so that the body can unlock it early. If the body
            // throws while still holding the mutex, the error is answered before the guard is
            // released.
            at_boundary(ctx->command, responder, [&] { deliver(responder, body(*ctx, guard)); });
        });
        return true;
    }

    // A task of its own: the handler keeps nothing and waits for nothing.
    boost::asio::post(app->runtime(), [app, spec, call = std::move(call)]() mutable {
        if (auto error = check_args(spec->name, spec->args, call.args)) {
            deliver(call.responder, std::unexpected(Json(*error)));
            return;
        }
        auto ctx = std::make_shared<CommandContext>(CommandContext{app, std::string(spec->name), std::move(call.args)});
        // Taken out before the body starts, so that at_boundary has a channel to answer on if the
        // body throws.
        auto responder = std::move(call.responder);
        at_boundary(spec->name, responder, [&] {
            if (auto plain = std::get_if<PlainBody>(&spec->body)) {
                deliver(responder, (*plain)(*ctx));
                return;
            }
            // The in-place and locked kinds have returned above and the plain one just now, so
            // this is the only alternative left. A new kind in the variant needs its own branch,
            // or std::get throws here.
            auto answering = std::get<AnsweringBody>(spec->body);
            answering(ctx, responder);
        });
    });
    return true;
}

}  // namespace installer_ui::commands
