// The `install` command through the real handler: its events reach the application's event
// target, and two installs sent back to back run one after the other under the installer mutex.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/handler.h"
#include "installer/installer_fakes.h"
#include "installer_fixture.h"

namespace {

using installer_ui::commands::CommandAnswer;
using installer_ui::commands::Json;

// One list takes both the emitted events and the command answers, so their relative order can be
// compared as well. The mutex is needed because the app's threads add lines while the test thread
// owns the object.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Swaps in an empty vector under the lock and returns the old lines, so a second call yields
    // only what was added since.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

class RecordingEvents final : public installer_ui::app::EventTarget {
public:
    explicit RecordingEvents(Log& log) : log_(log) {}
    // Turns a payload into "event id status", such as "install-progress vm started". Both fields
    // must be strings, since get throws on a missing or differently typed one.
    installer_commons::util::Status emit(std::string_view event, std::string payload) override {
        auto json = Json::parse(payload);
        log_.add(std::string(event) + " " + json["id"].get<std::string>() + " " + json["status"].get<std::string>());
        return {};
    }

private:
    Log& log_;
};

TEST(InstallCommand, TwoInstallsSentBackToBackRunOneAfterTheOther) {
    Log log;
    runloop_test::Harness h;  // its fake executors, store and journal; the command brings its own reporter
    h.steps({"vm", "k8s"});
    // The pause keeps the first install inside vm while the loop below sends the second, so
    // unserialised runs would mix their lines.
    h.exec("vm").on_execute = [](auto&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    auto installer = std::make_unique<installer_ui::app::Installer>(std::move(h.installer));

    auto app = std::make_shared<installer_ui::app::App>(std::make_shared<RecordingEvents>(log), nullptr, 4);
    auto mutex = std::make_shared<installer_ui::app::InstallerMutex>(app->runtime().get_executor(), std::move(installer));
    app->manage(mutex);

    const Json args = {{"config", {{"settings", {{"name", "x"}, {"env", "y"}}}, {"install_steps", {"vm", "k8s"}}}}};
    std::vector<std::future<CommandAnswer>> answers;
    for (int n = 1; n <= 2; ++n) {
        auto promise = std::make_shared<std::promise<CommandAnswer>>();
        answers.push_back(promise->get_future());
        auto responder = std::make_shared<installer_ui::commands::Responder>([promise, n, &log](CommandAnswer a) {
            // Logged before the promise is fulfilled, so once both futures are ready both answer
            // lines are already in the log.
            log.add("answer " + std::to_string(n) + " " + (a ? a->dump() : a.error().dump()));
            promise->set_value(std::move(a));
        });
        ASSERT_TRUE(installer_ui::commands::invoke_handler(app, {"install", args, responder}));
    }
    for (auto& a : answers) ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::vector<std::string> one_run = {
        "install-progress vm pending",   "install-progress k8s pending",   "install-progress vm started",
        "install-progress vm completed", "install-progress k8s started", "install-progress k8s completed"};
    // Fourteen lines in total: six events and an answer, twice. "answer 1 null" must come before
    // the second run's first pending event.
    std::vector<std::string> expected = one_run;
    expected.push_back("answer 1 null");
    expected.insert(expected.end(), one_run.begin(), one_run.end());
    expected.push_back("answer 2 null");
    EXPECT_EQ(log.take(), expected);
    app->shutdown();
}

}  // namespace
