// Test-support program: runs one named command through the application's real command handler,
// without a window.
//
//   installer-invoke [OPTIONS] COMMAND [JSON-ARGUMENT]
//
// OPTIONS are the application's own (--bundle/-b, --harbor-host, --harbor-username,
// --harbor-password, --ignore-update), read and applied by the same set-up as the window, plus
// --dialog-path PATH: the path every file dialog answers (without it a dialog is cancelled),
// and --cluster-playbook FILE: the text of FILE in place of the embedded cluster playbook (the
// whole-install tests run a smoke play on loopback machines).
// JSON-ARGUMENT is the argument object ({} when omitted). The answer is printed as JSON on
// standard output (exit status 0), or the error value (a text as a JSON string, or a field
// map) on standard error (exit status 1). Application events, such as install-progress, go to
// standard error as one JSON object a line. Usage errors exit with status 2.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "app/setup.h"
#include "commands/get_available_modules.h"
#include "commands/handler.h"
#include "plugins/plugin_host.h"
#include "plugins/permissions.h"
#include "util/child_watchdog.h"
#include "util/log.h"

namespace {

using namespace installer_ui;
using commands::Json;

std::mutex stderr_mutex;

class StderrEvents final : public app::EventTarget {
public:
    installer_commons::util::Status emit(std::string_view, std::string payload_json) override {
        std::lock_guard lock(stderr_mutex);
        std::fprintf(stderr, "%s\n", payload_json.c_str());
        std::fflush(stderr);
        return {};
    }
};

class ScriptedDialogs final : public app::DialogService {
public:
    explicit ScriptedDialogs(std::optional<std::string> path) : path_(std::move(path)) {}
    void save_file(app::SaveDialogOptions,
                   std::function<void(installer_commons::util::Result<app::DialogChoice>)> done) override {
        if (path_) done(app::DialogChoice{app::DialogChoice::Kind::path, *path_});
        else done(app::DialogChoice{});
    }
    void open_file(app::OpenDialogOptions,
                   std::function<void(installer_commons::util::Result<std::vector<std::string>>)> done) override {
        done(path_ ? std::vector<std::string>{*path_} : std::vector<std::string>{});
    }
    void message(std::string title, std::string text, app::MessageKind, std::function<void()> done) override {
        {
            std::lock_guard lock(stderr_mutex);
            std::fprintf(stderr, "%s\n", Json{{"message", text}, {"title", title}}.dump().c_str());
        }
        done();
    }

private:
    std::optional<std::string> path_;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "installer-invoke: %s\nusage: installer-invoke [OPTIONS] COMMAND [JSON-ARGUMENT]\n",
                 problem.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::log::init_from_env();
    // As the window does: the watchdog before anything reads a secret.
    (void)installer_commons::util::child_watchdog::watchdog_pid();
    std::vector<std::string> app_args;
    std::optional<std::string> dialog_path;
    // Lives until the process ends: the cluster step keeps a view of it.
    static std::string cluster_playbook;
    installer_commons::installer::PipelineOverrides overrides;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!positional.empty()) {
            positional.push_back(a);
        } else if (a == "--dialog-path") {
            if (i + 1 >= argc) usage("--dialog-path needs a value");
            dialog_path = argv[++i];
        } else if (a == "--cluster-playbook") {
            if (i + 1 >= argc) usage("--cluster-playbook needs a value");
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) usage(std::string("cannot read ") + argv[i]);
            std::stringstream text;
            text << in.rdbuf();
            cluster_playbook = text.str();
            overrides.cluster_playbook_text = cluster_playbook;
        } else if (a == "--ignore-update") {
            app_args.push_back(a);
        } else if (a == "-b" || a == "--bundle" || a == "--harbor-host" || a == "--harbor-username" ||
                   a == "--harbor-password") {
            if (i + 1 >= argc) usage(a + " needs a value");
            app_args.push_back(a);
            app_args.push_back(argv[++i]);
        } else if (a.starts_with("-") && a != "-") {
            // Left to the application's parser, which rejects the whole line as the window does.
            app_args.push_back(a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2) usage("give one command and at most one JSON argument");
    Json args = Json::object();
    if (positional.size() == 2) {
        args = Json::parse(positional[1], nullptr, false);
        if (args.is_discarded()) usage("the argument is not JSON: " + positional[1]);
    }

    auto app = std::make_shared<app::App>(std::make_shared<StderrEvents>(),
                                          std::make_shared<ScriptedDialogs>(dialog_path), 4);
    app->set_cli_matches(app::parse_command_line(app_args));
    overrides.on_catalogue = commands::keep_module_list;  // as the window's set-up
    if (auto ready = app::setup_app(app, overrides); !ready) {
        std::fprintf(stderr, "%s\n", Json(ready.error().chain()).dump().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::promise<commands::CommandAnswer> answer;
    auto future = answer.get_future();
    auto responder = std::make_shared<commands::Responder>(
        [&answer](commands::CommandAnswer a) { answer.set_value(std::move(a)); });
    commands::Invocation call{positional[0], std::move(args), responder};

    plugins::EventRegistry events;
    plugins::Desktop desktop{
        [](const std::string& url) -> installer_commons::util::Status {
            std::lock_guard lock(stderr_mutex);
            std::fprintf(stderr, "%s\n", Json{{"open_url", url}}.dump().c_str());
            return {};
        },
        [](std::string, std::string) {},
    };
    plugins::PluginHost plugin_host(app, events, desktop);
    if (plugins::is_plugin_command(call.command)) {
        plugin_host.call(plugins::main_window_label, plugins::ContentOrigin::local, std::move(call));
    } else if (!commands::invoke_handler(app, std::move(call))) {
        std::fprintf(stderr, "%s\n", Json("Command " + positional[0] + " not found").dump().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

    commands::CommandAnswer result = future.get();
    std::string text = result ? result->dump(-1, ' ', false, Json::error_handler_t::replace)
                              : result.error().dump(-1, ' ', false, Json::error_handler_t::replace);
    {
        std::lock_guard lock(stderr_mutex);
        std::fprintf(result ? stdout : stderr, "%s\n", text.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result ? 0 : 1);
}
