#pragma once
// The composition root: the application run: plugins, the application context (built on its own 8 MiB thread), the
// window, the set-up hook and the command handler, then the GTK event loop on the main thread
// until the window closes. Never returns.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "commands/invocation.h"
#include "installer/builder.h"

namespace installer_ui {

struct RunOptions {
    // The process's arguments without the program name.
    std::vector<std::string> args;
    // Test-support programs only: a script run in the page at document end, and a handler
    // consulted before the command table.
    std::string extra_script;
    std::function<bool(const std::shared_ptr<app::App>&, commands::Invocation&)> extra_commands;
    // Test-support programs only: called on the main thread once the window is shown.
    std::function<void(const std::shared_ptr<app::App>&, void* web_view)> on_window;
    // Test-support programs only: parts of the install pipeline replaced for loopback machines.
    installer_commons::installer::PipelineOverrides overrides;
    // Test-support programs only: false builds the window without its click hold (see
    // shell::WindowOptions), to compare the window with itself without it.
    bool input_order = true;
};

[[noreturn]] void run(RunOptions options);

// Runs `job` on a thread of its own, named `name`, with a stack of `stack_size` bytes, and waits
// for it. Answers the text of an exception that escaped the job, or nothing when it returned.
std::optional<std::string> run_on_large_stack(const char* name, std::size_t stack_size, const std::function<void()>& job);

}  // namespace installer_ui
