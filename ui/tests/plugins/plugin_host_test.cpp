// The plugin host in process: every call is answered, whatever its arguments and whatever the
// desktop does.
#include "plugins/plugin_host.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "dialog_calls.h"

namespace installer_ui::plugins {
namespace {

using commands::CommandAnswer;
using commands::Json;

// Records what reaches the dialogs and cancels each; throws where told.
class RecordingDialogs final : public app::DialogService {
public:
    // Holds the options in the order of the calls. A call that throws adds nothing.
    std::vector<app::OpenDialogOptions> opened;
    bool throw_on_open = false;
    void save_file(app::SaveDialogOptions, std::function<void(installer_commons::util::Result<app::DialogChoice>)> done) override {
        done(app::DialogChoice{});
    }
    void open_file(app::OpenDialogOptions options,
                   std::function<void(installer_commons::util::Result<std::vector<std::string>>)> done) override {
        // Throws before recording and before done is called, so an answer seen by the test can
        // only have come from the code that caught the exception.
        if (throw_on_open) throw std::runtime_error("the dialog broke");
        opened.push_back(std::move(options));
        // An empty list stands for a cancelled dialog. done runs before open_file returns, which
        // is what lets the fixture expect an answer at once.
        done(std::vector<std::string>{});
    }
    void message(std::string, std::string, app::MessageKind, std::function<void()> done) override { done(); }
};

class PluginHostTest : public testing::Test {
protected:
    // Sends one call as the main window with local content and returns its answer. The responder
    // refers to the local promise, which stays alive because the function returns only after get.
    // A second answer to the same call would make set_value throw.
    CommandAnswer call(const std::string& command, Json args) {
        std::promise<CommandAnswer> promise;
        auto future = promise.get_future();
        auto responder = std::make_shared<commands::Responder>([&](CommandAnswer a) { promise.set_value(std::move(a)); });
        host_.call(main_window_label, ContentOrigin::local, {command, std::move(args), responder});
        // A zero wait only asks whether the answer is already there, so a call answered after
        // host_.call returns is reported as a failure.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << command;
        return future.get();
    }
    // The order of these members matters: they are initialised from top to bottom, app_ takes
    // dialogs_, and host_ takes app_ and events_.
    std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
    std::shared_ptr<app::App> app_ = std::make_shared<app::App>(nullptr, dialogs_, 1);
    EventRegistry events_;
    std::function<installer_commons::util::Status(const std::string&)> open_uri = [](const std::string&) {
        return installer_commons::util::Status{};
    };
    // The lambda looks up open_uri through the fixture at each call, so a test can replace the
    // function after the host has been built.
    PluginHost host_{app_, events_, Desktop{[this](const std::string& url) { return open_uri(url); }, [](auto, auto) {}}};
};

TEST_F(PluginHostTest, DialogArgumentsOfTheWrongTypeAreAnsweredWithTheMemberNamed) {
    for (const auto& c : qv_ui_test::dialog_calls()) {
        // The trace is cut because the deeply nested cases carry 10000 opening and 10000 closing
        // brackets.
        SCOPED_TRACE(c.command + " " + c.args.substr(0, 120));
        const CommandAnswer answer = call(c.command, Json::parse(c.args));
        if (c.error.empty()) {
            // A JSON null held as a value is a successful answer, distinct from the error side
            // compared below.
            EXPECT_EQ(answer, CommandAnswer(nullptr));
        } else {
            EXPECT_EQ(answer, CommandAnswer(std::unexpected(Json(c.error))));
        }
    }
}

TEST_F(PluginHostTest, TheOpenDialogGetsTheOptionsAsGiven) {
    auto answer = call("plugin:dialog|open", Json::parse(R"({"options":{"title":"Key","defaultPath":"/home/op",
        "multiple":true,"directory":true,"filters":[{"name":"Keys","extensions":["pem","key"]},{"extensions":[]}]}})"));
    EXPECT_EQ(answer, CommandAnswer(nullptr));
    ASSERT_EQ(dialogs_->opened.size(), 1u);
    const auto& o = dialogs_->opened[0];
    EXPECT_EQ(o.title, "Key");
    EXPECT_EQ(o.default_path, "/home/op");
    EXPECT_TRUE(o.multiple);
    EXPECT_TRUE(o.directory);
    ASSERT_EQ(o.filters.size(), 2u);
    EXPECT_EQ(o.filters[0].name, "Keys");
    EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"pem", "key"}));
    // The second filter was sent without a name and arrives with an empty one; it is not dropped,
    // even though its extension list is empty as well.
    EXPECT_EQ(o.filters[1].name, "");
}

// What the desktop throws is answered at the commands' boundary, and the host goes on.
TEST_F(PluginHostTest, AnExceptionOfTheDesktopIsAnswered) {
    // This failure comes out of a plain function call, while the one set up below comes out of the
    // dialog service. Both have to end as an error answer naming the full command.
    open_uri = [](const std::string&) -> installer_commons::util::Status { throw std::runtime_error("no desktop"); };
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}}),
              CommandAnswer(std::unexpected(Json("Command plugin:opener|open_url failed: no desktop"))));
    dialogs_->throw_on_open = true;
    EXPECT_EQ(call("plugin:dialog|open", Json::object()),
              CommandAnswer(std::unexpected(Json("Command plugin:dialog|open failed: the dialog broke"))));
    EXPECT_EQ(call("plugin:app|version", Json::object()), CommandAnswer(commands::AnswerJson("0.1.0")));
}

}  // namespace
}  // namespace installer_ui::plugins
