#pragma once
// The command table of the front end: the single place where a call's name meets the code
// that serves it. `greet` and `get_system_locales` are answered in place; the fifteen others
// run as tasks on the application's runtime, the six that use the installer after taking the
// installer mutex.
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "app/app.h"
#include "commands/invocation.h"

namespace installer_ui::commands {

// Takes the call and answers true when the name is in the table (the call is then answered
// exactly once, now or later), false for any other name (the caller answers "not found").
// Never blocks. The app must hold the installer mutex as managed state before the first
// locking command arrives.
bool invoke_handler(const std::shared_ptr<app::App>& app, Invocation call);

// Runs a command body at the handler's boundary: an exception that escapes it is logged and
// answered as "Command NAME failed: TEXT", so the page does not wait forever and the process
// lives on. Every body of the table runs under it.
void at_boundary(std::string_view command, const std::shared_ptr<Responder>& responder, const std::function<void()>& body);

// The names of the table, in table order.
std::span<const std::string_view> command_names();

}  // namespace installer_ui::commands
