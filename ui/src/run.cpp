#include "run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <pthread.h>

#include <gtk/gtk.h>

#include "app/cli.h"
#include "app/context.h"
#include "app/setup.h"
#include "commands/get_available_modules.h"
#include "commands/handler.h"
#include "entry/startup.h"
#include "plugins/plugin_host.h"
#include "shell/color_scheme.h"
#include "shell/gtk_dialogs.h"
#include "shell/message_box.h"
#include "shell/renderer_workaround.h"
#include "shell/webview_window.h"
#include "util/log.h"

namespace installer_ui {

// The run's records keep the application's target, which log filters name.
QV_LOG_TARGET("installer_ui::app")

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks may still run on the runtime's threads: leave without running static destructors.
    std::_Exit(status);
}

// Builds the application context on a thread of its own with an 8 MiB stack.
app::AppContext build_context_on_thread() {
    std::optional<app::AppContext> context;
    auto failure = run_on_large_stack("app-context", context_thread_stack, [&] { context = app::make_app_context(); });
    if (failure) {
        QV_ERROR("failed to create the generated application context: {}", *failure);
        std::fprintf(stderr, "failed to create the generated application context: %s\n", failure->c_str());
        end_process(101);
    }
    return std::move(*context);
}

}  // namespace

std::optional<std::string> run_on_large_stack(const char* name, std::size_t stack_size, const std::function<void()>& job) {
    struct Job {
        const char* name;
        const std::function<void()>* body;
        std::optional<std::string> failure;
    } state{name, &job, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        +[](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), j->name);
            try {
                (*j->body)();
            } catch (const std::exception& e) {
                j->failure = e.what();
            } catch (...) {
                j->failure = "an exception of unknown type";
            }
            return nullptr;
        },
        &state);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with " + std::to_string(stack_size / (1024 * 1024)) + "MiB stack: " + std::strerror(rc));
    if (int jr = pthread_join(thread, nullptr); jr != 0) fatal(std::string("failed to join thread: ") + std::strerror(jr));
    return state.failure;
}

void run(RunOptions options) {
    // Plugins, in registration order: opener, dialog, cli (plugins::PluginHost); the set-up
    // hook and the command handler are connected once the window exists.
    static app::AppContext context = build_context_on_thread();

    shell::apply_renderer_workarounds();
    shell::apply_script_engine_settings();
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal("error while running the application: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    }

    shell::follow_desktop_color_scheme();

    auto dialogs = std::make_shared<shell::GtkDialogs>();
    auto* window = new shell::MainWindow(context, shell::WindowOptions{options.extra_script, options.input_order});
    dialogs->set_parent(window->gtk_window());
    std::size_t threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    // The window lives until the process ends; the app holds it without owning it.
    auto app = std::make_shared<app::App>(std::shared_ptr<app::EventTarget>(window, [](app::EventTarget*) {}), dialogs,
                                          threads);
    app->set_cli_matches(app::parse_command_line(options.args));

    auto extra = options.extra_commands;
    window->attach(app, [app, extra](commands::Invocation call) {
        if (extra && extra(app, call)) return true;
        return commands::invoke_handler(app, std::move(call));
    });

    // The set-up hook runs on the main thread before the page's first command is handled (page
    // calls only arrive through the event loop, which starts below).
    // The page asks for the module list at start: it is made of the catalogue set-up reads.
    options.overrides.on_catalogue = commands::keep_module_list;
    if (auto ready = app::setup_app(app, options.overrides); !ready) {
        QV_ERROR("Cannot start: {}", ready.error().chain());
        shell::show_error_box("Cannot start Quorvane Installer", ready.error().chain());
        end_process(1);
    }

    window->show();
    if (options.on_window) options.on_window(app, window->web_view());
    gtk_main();
    end_process(0);
}

}  // namespace installer_ui
