#pragma once
// Installers made directly for command tests: a context over a configuration, a recorder
// shared with it, and an optional fake store; an app that manages the installer mutex and
// answers file dialogs as scripted; and a call through the real command handler.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/installer_state.h"
#include "commands/handler.h"
#include "commands/invocation.h"
#include "config/config.h"
#include "context/install_context.h"
#include "context/store/context_store.h"

namespace qv_ui_test {

using installer_ui::commands::AnswerJson;
using installer_ui::commands::CommandAnswer;
using installer_ui::commands::Json;

// A store that answers has_state as told and refuses everything else.
class FakeStore final : public installer_commons::context::store::ContextStore {
public:
    explicit FakeStore(bool has_state) : has_state_(has_state) {}
    std::string debug() const override { return "FakeStore"; }
    installer_commons::util::Status save_config(const installer_commons::context::InstallContext&) override { return refuse(); }
    installer_commons::util::Result<std::optional<installer_commons::context::Meta>> load() override { return refuse(); }
    bool has_state() override { return has_state_; }
    installer_commons::util::Status clear_state() override { return refuse(); }
    installer_commons::util::Status mark_completed(const installer_commons::context::InstallContext&) override { return refuse(); }
    installer_commons::util::Status mark_failed(const installer_commons::context::InstallContext&) override { return refuse(); }
    installer_commons::util::Result<std::string> deployment_id() override { return refuse(); }

private:
    static std::unexpected<installer_commons::util::Error> refuse() { return installer_commons::util::fail("not in this test"); }
    bool has_state_;
};

inline std::unique_ptr<installer_ui::app::Installer> make_installer(
    installer_commons::config::Config config = installer_commons::config::default_config(),
    std::shared_ptr<installer_commons::context::store::ContextStore> store = nullptr) {
    auto installer = std::make_unique<installer_ui::app::Installer>();
    installer->context = installer_commons::context::new_install_context(std::move(config), "");
    installer->context.telemetry = installer->telemetry;
    installer->store = std::move(store);
    return installer;
}

// Answers each save dialog with the next scripted action.
class ScriptedDialogs final : public installer_ui::app::DialogService {
public:
    using SaveAction = std::function<void(std::function<void(installer_commons::util::Result<installer_ui::app::DialogChoice>)>)>;
    SaveAction on_save;
    std::optional<installer_ui::app::SaveDialogOptions> last_options;
    int saves = 0;

    void save_file(installer_ui::app::SaveDialogOptions options,
                   std::function<void(installer_commons::util::Result<installer_ui::app::DialogChoice>)> done) override {
        ++saves;
        last_options = std::move(options);
        if (on_save) on_save(std::move(done));
    }
    void open_file(installer_ui::app::OpenDialogOptions,
                   std::function<void(installer_commons::util::Result<std::vector<std::string>>)> done) override {
        done(std::vector<std::string>{});
    }
    void message(std::string, std::string, installer_ui::app::MessageKind, std::function<void()> done) override { done(); }
};

// An app with the installer mutex over `installer` (and StartupSettings when given).
struct TestApp {
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<installer_ui::app::App> app;
    std::shared_ptr<installer_ui::app::InstallerMutex> mutex;

    explicit TestApp(std::unique_ptr<installer_ui::app::Installer> installer = make_installer()) {
        app = std::make_shared<installer_ui::app::App>(nullptr, dialogs, 4);
        mutex = std::make_shared<installer_ui::app::InstallerMutex>(app->runtime().get_executor(), std::move(installer));
        app->manage(mutex);
    }
    ~TestApp() { app->shutdown(); }

    // Starts a call through the command handler; the future holds its answer.
    std::future<CommandAnswer> start(std::string name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<CommandAnswer>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<installer_ui::commands::Responder>(
            [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
        if (!installer_ui::commands::invoke_handler(app, {std::move(name), std::move(args), responder}))
            promise->set_value(std::unexpected(Json("not handled")));
        return future;
    }
    // The answer as text: the value's JSON, or "error: " and the error's JSON.
    std::string call(std::string name, Json args = Json::object()) {
        auto future = start(std::move(name), std::move(args));
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
        return text(future.get());
    }
    static std::string text(const CommandAnswer& a) { return a ? a->dump() : "error: " + a.error().dump(); }

    // Holds the installer mutex (as a running install does) until the returned guard is dropped.
    std::shared_ptr<installer_ui::app::InstallerMutex::Guard> hold() {
        std::promise<std::shared_ptr<installer_ui::app::InstallerMutex::Guard>> p;
        mutex->lock([&](installer_ui::app::InstallerMutex::Guard g) {
            p.set_value(std::make_shared<installer_ui::app::InstallerMutex::Guard>(std::move(g)));
        });
        return p.get_future().get();
    }
};

}  // namespace qv_ui_test
