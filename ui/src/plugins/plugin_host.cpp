#include "plugins/plugin_host.h"

#include <array>

#include "app/context.h"
#include "util/log.h"

namespace installer_ui::plugins {

QV_LOG_TARGET("installer_ui::plugins")

using commands::CommandAnswer;
using commands::Json;

namespace {

constexpr std::array<std::string_view, 3> plugin_order = {"opener", "dialog", "cli"};

std::optional<std::string> text_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<app::FileFilter> read_filters(const Json& options) {
    std::vector<app::FileFilter> filters;
    if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return filters;
    for (const auto& f : options["filters"]) {
        app::FileFilter filter;
        filter.name = f.value("name", "");
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        filters.push_back(std::move(filter));
    }
    return filters;
}

std::unexpected<Json> error(std::string text) { return std::unexpected(Json(std::move(text))); }

}  // namespace

PluginHost::PluginHost(std::shared_ptr<app::App> app, EventRegistry& events, Desktop desktop)
    : app_(std::move(app)), events_(events), desktop_(std::move(desktop)) {}

std::span<const std::string_view> PluginHost::registered_plugins() { return plugin_order; }

void PluginHost::call(std::string_view window_label, ContentOrigin origin, commands::Invocation call) {
    if (auto allowed = check_plugin_permission(window_label, call.command, origin); !allowed) {
        call.responder->reject(allowed.error().message());
        return;
    }
    const std::string& name = call.command;
    auto responder = call.responder;
    // The two dialog commands answer when the operator closes the dialog.
    if (name == "plugin:dialog|open") {
        Json options = call.args.contains("options") ? call.args["options"] : Json::object();
        app::OpenDialogOptions o;
        if (auto t = text_member(options, "title")) o.title = *t;
        if (auto t = text_member(options, "defaultPath")) o.default_path = *t;
        o.multiple = options.is_object() && options.value("multiple", false);
        o.directory = options.is_object() && options.value("directory", false);
        o.filters = read_filters(options);
        bool multiple = o.multiple;
        app_->dialogs().open_file(std::move(o), [responder, multiple](auto result) {
            if (!result) return responder->reject(result.error().chain());
            if (result->empty()) return responder->resolve(nullptr);
            if (multiple) return responder->resolve(Json(*result));
            responder->resolve(Json(result->front()));
        });
        return;
    }
    if (name == "plugin:dialog|save") {
        Json options = call.args.contains("options") ? call.args["options"] : Json::object();
        app::SaveDialogOptions o;
        if (auto t = text_member(options, "title")) o.title = *t;
        if (auto t = text_member(options, "defaultPath")) o.default_name = *t;
        o.filters = read_filters(options);
        app_->dialogs().save_file(std::move(o), [responder](auto result) {
            if (!result) return responder->reject(result.error().chain());
            if (result->kind == app::DialogChoice::Kind::cancelled) return responder->resolve(nullptr);
            responder->resolve(result->value);
        });
        return;
    }
    if (name == "plugin:dialog|message") {
        std::string text = text_member(call.args, "message").value_or("");
        std::string title = text_member(call.args, "title").value_or("Quorvane Installer");
        std::string kind = text_member(call.args, "kind").value_or("info");
        auto k = kind == "error" ? app::MessageKind::error : kind == "warning" ? app::MessageKind::warning
                                                                                : app::MessageKind::info;
        app_->dialogs().message(title, text, k, [responder] { responder->resolve(true); });
        return;
    }
    responder->answer(call_permitted(call));
}

CommandAnswer PluginHost::call_permitted(const commands::Invocation& call) {
    const std::string& name = call.command;
    const Json& args = call.args;
    if (name == "plugin:opener|open_url") {
        auto url = text_member(args, "url");
        if (!url) return error("invalid args `url` for command `open_url`: command open_url missing required key url");
        if (auto scoped = check_open_url_scope(*url); !scoped) return error(scoped.error().message());
        if (auto opened = desktop_.open_uri(*url); !opened) return error(opened.error().chain());
        return Json(nullptr);
    }
    if (name == "plugin:event|listen") {
        auto event = text_member(args, "event");
        if (!event) return error("invalid args `event` for command `listen`: command listen missing required key event");
        if (!args.contains("handler") || !args["handler"].is_number_unsigned())
            return error("invalid args `handler` for command `listen`: command listen missing required key handler");
        return Json(events_.listen(*event, args["handler"].get<std::uint64_t>()));
    }
    if (name == "plugin:event|unlisten") {
        auto event = text_member(args, "event");
        if (!event || !args.contains("eventId") || !args["eventId"].is_number_unsigned())
            return error("invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId");
        events_.unlisten(*event, args["eventId"].get<std::uint32_t>());
        return Json(nullptr);
    }
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        auto event = text_member(args, "event");
        if (!event) return error("invalid args `event` for command `emit`: command emit missing required key event");
        Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
        desktop_.emit_to_page(*event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
        return Json(nullptr);
    }
    if (name == "plugin:cli|cli_matches") {
        Json out = {{"args", Json::object()}, {"subcommand", nullptr}};
        if (const auto& matches = app_->cli_matches()) {
            for (const auto& [key, value] : matches->args) out["args"][key] = {{"value", value}, {"occurrences", 1}};
        }
        return out;
    }
    auto ctx = app::make_app_context();
    if (name == "plugin:app|version") return Json(std::string(ctx.version));
    if (name == "plugin:app|name") return Json(std::string(ctx.product_name));
    if (name == "plugin:app|identifier") return Json(std::string(ctx.identifier));
    if (name == "plugin:window|title") return Json(std::string(ctx.window.title));
    return error("The plugin command " + name + " is not supported by this installer");
}

}  // namespace installer_ui::plugins
