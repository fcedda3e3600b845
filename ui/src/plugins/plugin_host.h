#pragma once
// The shell's plugins as the page reaches them ("plugin:<name>|<command>"), registered in the
// order opener, dialog, cli, next to the core's app and event commands. Every call passes the
// permission table first. Runs on the main thread.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/invocation.h"
#include "plugins/events.h"
#include "plugins/permissions.h"

namespace installer_ui::plugins {

struct Desktop {
    // Opens a URL with the desktop's default handler.
    std::function<installer_commons::util::Status(const std::string& url)> open_uri;
    // Delivers an event to the page's listeners.
    std::function<void(std::string event, std::string payload_json)> emit_to_page;
};

class PluginHost {
public:
    PluginHost(std::shared_ptr<app::App> app, EventRegistry& events, Desktop desktop);

    // The registered plugins, in registration order.
    static std::span<const std::string_view> registered_plugins();

    // Checks the arguments' nesting and the call against the permission table, then answers
    // it. Every call is answered: an argument of the wrong JSON type is an argument error, and
    // an exception that escapes is answered at the commands' boundary.
    void call(std::string_view window_label, ContentOrigin origin, commands::Invocation call);

private:
    void call_checked(const commands::Invocation& call);
    commands::CommandAnswer call_permitted(const commands::Invocation& call);
    std::shared_ptr<app::App> app_;
    EventRegistry& events_;
    Desktop desktop_;
};

}  // namespace installer_ui::plugins
