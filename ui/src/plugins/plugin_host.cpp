/*
 * Takes a plugin call from the page through three stages: call() refuses arguments nested too
 * deeply and commands outside the permission table, call_checked() starts the dialogs, and
 * call_permitted() computes the answer to everything else. The first two stages reply through the
 * call's responder, while the last returns its answer for call_checked() to send. Dialog calls are
 * answered later, from a callback. Listener calls change the shared EventRegistry, and opening
 * URLs and emitting events go through the functions in Desktop.
 */
#include "plugins/plugin_host.h"

#include <array>

#include "app/context.h"
#include "commands/handler.h"
#include "util/log.h"

namespace installer_ui::plugins {

QV_LOG_TARGET("installer_ui::plugins")

using commands::CommandAnswer;
using commands::Json;

namespace {

constexpr std::array<std::string_view, 3> plugin_order = {"opener", "dialog", "cli"};

// A missing member, a null and a value of another type all give nothing, so callers have a single
// error for the three cases.
std::optional<std::string> text_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads the members of a dialog call by their JSON types. A member that is absent or null is
// not given; one of another type is the shell's argument error, naming the member by its path
// (`options.filters[0].name`), and the first such error is the call's answer.
class ArgReader {
public:
    // Only a view of the name is kept, so the text must outlive the reader; the callers pass
    // literals.
    explicit ArgReader(std::string_view command) : command_(command) {}

    // Reading goes on after an error, with empty or false values in place of the bad ones. Callers
    // must therefore look here after their last read and before they use what was read.
    const std::optional<std::string>& error() const { return error_; }

    // The member when it is given and passes `is`, else nullptr (an error when it was given).
    const Json* member(const Json& object, std::string_view key, const std::string& path,
                       bool (Json::*is)() const noexcept, std::string_view expected) {
        // Something that is not an object counts as having no members, without an error. The
        // pointer returned further down refers into `object`, which must stay alive while it is
        // used.
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return nullptr;
        return checked(*it, path, is, expected);
    }
    const Json* checked(const Json& value, const std::string& path, bool (Json::*is)() const noexcept,
                        std::string_view expected) {
        if ((value.*is)()) return &value;
        // Later errors are dropped: if both `options.title` and `options.multiple` have the wrong
        // type, the answer names the one read first.
        if (!error_) error_ = commands::invalid_args(command_, path, commands::invalid_type_message(value, expected));
        return nullptr;
    }
    std::optional<std::string> text(const Json& object, std::string_view key, const std::string& path) {
        const Json* value = member(object, key, path, &Json::is_string, "a string");
        if (value == nullptr) return std::nullopt;
        return value->get<std::string>();
    }
    bool flag(const Json& object, std::string_view key, const std::string& path) {
        const Json* value = member(object, key, path, &Json::is_boolean, "a boolean");
        // Absent, null and wrongly typed all read as false; only the last also records an error.
        return value != nullptr && value->get<bool>();
    }

private:
    std::string_view command_;
    std::optional<std::string> error_;
};

// The `options` argument of a dialog call; an empty object when it is not given.
const Json& dialog_options(ArgReader& reader, const Json& args) {
    // Static, because the function returns a reference that must remain valid after it ends.
    static const Json none = Json::object();
    const Json* options = reader.member(args, "options", "options", &Json::is_object, "a map");
    return options != nullptr ? *options : none;
}

std::vector<app::FileFilter> read_filters(ArgReader& reader, const Json& options) {
    std::vector<app::FileFilter> filters;
    const Json* list = reader.member(options, "filters", "options.filters", &Json::is_array, "a sequence");
    if (list == nullptr) return filters;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The index becomes part of the path, so a number as the first extension of the second
        // filter is reported at `options.filters[1].extensions[0]`.
        const std::string path = "options.filters[" + std::to_string(i) + "]";
        const Json* f = reader.checked((*list)[i], path, &Json::is_object, "a map");
        // A filter that is not an object ends the reading, while a bad extension is merely
        // skipped. In both cases the error is recorded and the callers reject the call, so the
        // partial list is not used.
        if (f == nullptr) return filters;
        app::FileFilter filter;
        filter.name = reader.text(*f, "name", path + ".name").value_or("");
        if (const Json* extensions = reader.member(*f, "extensions", path + ".extensions", &Json::is_array, "a sequence")) {
            for (std::size_t j = 0; j < extensions->size(); ++j) {
                const Json* e = reader.checked((*extensions)[j], path + ".extensions[" + std::to_string(j) + "]",
                                               &Json::is_string, "a string");
                if (e != nullptr) filter.extensions.push_back(e->get<std::string>());
            }
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

std::unexpected<Json> error(std::string text) { return std::unexpected(Json(std::move(text))); }

}  // namespace

// The registry is held by reference and must outlive the host; the application is shared and the
// desktop functions are owned.
PluginHost::PluginHost(std::shared_ptr<app::App> app, EventRegistry& events, Desktop desktop)
    : app_(std::move(app)), events_(events), desktop_(std::move(desktop)) {}

std::span<const std::string_view> PluginHost::registered_plugins() { return plugin_order; }

void PluginHost::call(std::string_view window_label, ContentOrigin origin, commands::Invocation call) {
    // Checked before anything copies, compares or prints the arguments, which recurses.
    if (auto error = commands::nesting_error(call.command, call.args)) {
        call.responder->reject(*error);
        return;
    }
    if (auto allowed = check_plugin_permission(window_label, call.command, origin); !allowed) {
        call.responder->reject(allowed.error().message());
        return;
    }
    // The commands' boundary: an exception that escapes is answered, and the process lives on.
    auto responder = call.responder;
    commands::at_boundary(call.command, responder, [&] { call_checked(call); });
}

// Expects a call that has passed the checks in call(). A dialog branch returns with the call still
// unanswered, so its callback holds its own copy of the responder: `call` may be gone by the time
// the dialog closes.
void PluginHost::call_checked(const commands::Invocation& call) {
    const std::string& name = call.command;
    auto responder = call.responder;
    // The two dialog commands answer when the operator closes the dialog.
    if (name == "plugin:dialog|open") {
        ArgReader reader("open");
        const Json& options = dialog_options(reader, call.args);
        app::OpenDialogOptions o;
        o.title = reader.text(options, "title", "options.title");
        o.default_path = reader.text(options, "defaultPath", "options.defaultPath");
        o.multiple = reader.flag(options, "multiple", "options.multiple");
        o.directory = reader.flag(options, "directory", "options.directory");
        o.filters = read_filters(reader, options);
        // Must come before the dialog is shown, since the options may hold substitutes for badly
        // typed members.
        if (reader.error()) return responder->reject(*reader.error());
        // Copied out because `o` is moved into open_file, while the callback still needs the flag
        // to choose the shape of the answer.
        bool multiple = o.multiple;
        app_->dialogs().open_file(std::move(o), [responder, multiple](auto result) {
            if (!result) return responder->reject(result.error().chain());
            // An empty selection answers null. Otherwise the request decides the shape, not the
            // number of files: one chosen file "/a" gives ["/a"] when `multiple` was set and "/a"
            // when it was not.
            if (result->empty()) return responder->resolve(nullptr);
            if (multiple) return responder->resolve(Json(*result));
            responder->resolve(Json(result->front()));
        });
        return;
    }
    if (name == "plugin:dialog|save") {
        ArgReader reader("save");
        const Json& options = dialog_options(reader, call.args);
        app::SaveDialogOptions o;
        o.title = reader.text(options, "title", "options.title");
        // The page uses the key `defaultPath` for both file dialogs, but here it fills the default
        // name, where the open dialog fills a default path.
        o.default_name = reader.text(options, "defaultPath", "options.defaultPath");
        o.filters = read_filters(reader, options);
        if (reader.error()) return responder->reject(*reader.error());
        app_->dialogs().save_file(std::move(o), [responder](auto result) {
            if (!result) return responder->reject(result.error().chain());
            // Cancelling is told by the kind, not by an empty value, and is answered with null
            // rather than an error.
            if (result->kind == app::DialogChoice::Kind::cancelled) return responder->resolve(nullptr);
            responder->resolve(result->value);
        });
        return;
    }
    if (name == "plugin:dialog|message") {
        ArgReader reader("message");
        // These members are read from the arguments themselves, not from an `options` object as in
        // the file dialogs.
        std::string text = reader.text(call.args, "message", "message").value_or("");
        std::string title = reader.text(call.args, "title", "title").value_or("Quorvane Installer");
        std::string kind = reader.text(call.args, "kind", "kind").value_or("info");
        if (reader.error()) return responder->reject(*reader.error());
        // An unknown kind is no error: "question", for instance, is shown as info.
        auto k = kind == "error" ? app::MessageKind::error : kind == "warning" ? app::MessageKind::warning
                                                                                : app::MessageKind::info;
        app_->dialogs().message(title, text, k, [responder] { responder->resolve(true); });
        return;
    }
    responder->answer(call_permitted(call));
}

// The first matching name answers, and each branch returns. Results are JSON values, null where
// there is nothing to report, and failures are JSON strings.
CommandAnswer PluginHost::call_permitted(const commands::Invocation& call) {
    const std::string& name = call.command;
    const Json& args = call.args;
    if (name == "plugin:opener|open_url") {
        auto url = text_member(args, "url");
        if (!url) return error("invalid args `url` for command `open_url`: command open_url missing required key url");
        // The permission table covers the command, not its argument, so the URL's scheme must be
        // checked before the desktop gets it.
        if (auto scoped = check_open_url_scope(*url); !scoped) return error(scoped.error().message());
        if (auto opened = desktop_.open_uri(*url); !opened) return error(opened.error().chain());
        return Json(nullptr);
    }
    if (name == "plugin:event|listen") {
        auto event = text_member(args, "event");
        if (!event) return error("invalid args `event` for command `listen`: command listen missing required key event");
        // contains() has to come first, as operator[] on a const object requires the key to exist.
        // For numbers parsed from JSON text, 7 is accepted while -1 and 7.0 are refused.
        if (!args.contains("handler") || !args["handler"].is_number_unsigned())
            return error("invalid args `handler` for command `listen`: command listen missing required key handler");
        // The answer is the new event id, which the page must pass as `eventId` to unlisten.
        return Json(events_.listen(*event, args["handler"].get<std::uint64_t>()));
    }
    if (name == "plugin:event|unlisten") {
        auto event = text_member(args, "event");
        if (!event || !args.contains("eventId") || !args["eventId"].is_number_unsigned())
            return error("invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId");
        events_.unlisten(*event, args["eventId"].get<std::uint32_t>());
        return Json(nullptr);
    }
    // Both names are handled alike: no target is read, and the event goes to the page.
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        auto event = text_member(args, "event");
        if (!event) return error("invalid args `event` for command `emit`: command emit missing required key event");
        Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
        // An absent payload is sent as the text `null`. With `replace`, invalid UTF-8 becomes a
        // replacement character; the default handler would throw.
        desktop_.emit_to_page(*event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
        return Json(nullptr);
    }
    if (name == "plugin:cli|cli_matches") {
        Json out = {{"args", Json::object()}, {"subcommand", nullptr}};
        if (const auto& matches = app_->cli_matches()) {
            // Each argument is wrapped as {"value": ..., "occurrences": 1}, the count being fixed.
            // Without matches, `args` stays an empty object.
            for (const auto& [key, value] : matches->args) out["args"][key] = {{"value", value}, {"occurrences", 1}};
        }
        return out;
    }
    // Built anew for each call that gets this far; the commands above return before it is needed.
    auto ctx = app::make_app_context();
    if (name == "plugin:app|version") return Json(std::string(ctx.version));
    if (name == "plugin:app|name") return Json(std::string(ctx.product_name));
    if (name == "plugin:app|identifier") return Json(std::string(ctx.identifier));
    if (name == "plugin:window|title") return Json(std::string(ctx.window.title));
    // Being in the permission table does not mean being implemented: "plugin:menu|new" is
    // permitted but has no branch, so it ends here with an error.
    return error("The plugin command " + name + " is not supported by this installer");
}

}  // namespace installer_ui::plugins
