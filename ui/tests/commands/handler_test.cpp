// The command table through installer-invoke: the same set-up and handler as the window.
#include "commands/handler.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <map>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app/async_mutex.h"
#include "app/setup.h"
#include "util/log.h"

#include "../plugins/dialog_calls.h"
#include "../test_process.h"
#include "support/catalogue_fixture.h"
#include "support/env_guard.h"

namespace installer_ui::commands {
namespace {

struct InvokeCase {
    std::vector<std::string> argv;  // after the program name
    int status;
    std::string out;  // the JSON line on standard output (exit 0)
    std::string err;  // the JSON line on standard error (exit 1)
};

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

class Invoke : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-invoke-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        state_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(state_); }
    qv_test::ProcessResult invoke(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), QV_INVOKE_BIN);
        env.emplace("INSTALLER_STATE_DIR", state_.string());
        return qv_test::run(args, env);
    }
    void check(const std::vector<InvokeCase>& cases, const std::map<std::string, std::optional<std::string>>& env = {}) {
        for (const auto& c : cases) {
            std::string line;
            for (const auto& a : c.argv) line += a + " ";
            auto r = invoke(c.argv, env);
            EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
            if (c.status == 0) {
                EXPECT_EQ(r.out, c.out + "\n") << line;
            } else {
                EXPECT_EQ(r.out, "") << line;
                EXPECT_EQ(last_line(r.err), c.err) << line;
            }
        }
    }
    std::filesystem::path state_;
};

TEST_F(Invoke, ArgumentErrorsNameTheKeyAndTheCommand) {
    check({
        {{"greet", R"({"name":"Ada"})"}, 0, R"("Hello, Ada! Welcome to the Quorvane Installer.")", ""},
        {{"greet"}, 1, "", R"("invalid args `name` for command `greet`: command greet missing required key name")"},
        {{"greet", R"({"name":7})"}, 1, "",
         R"("invalid args `name` for command `greet`: invalid type: integer `7`, expected a string")"},
        {{"validate_deployment_domain", "{}"}, 1, "",
         R"("invalid args `domain` for command `validate_deployment_domain`: command validate_deployment_domain missing required key domain")"},
        {{"validate_ssh_private_key_path", R"({"path":null})"}, 1, "",
         R"("invalid args `path` for command `validate_ssh_private_key_path`: invalid type: null, expected a string")"},
        {{"send_telemetry", R"({"event":"started","config":{},"telemetryEnabled":false})"}, 1, "",
         R"("invalid args `event` for command `send_telemetry`: unknown variant `started`, expected one of `complete`, `failed`, `canceled`")"},
        {{"send_telemetry", R"({"event":"complete","config":{},"telemetryEnabled":"yes"})"}, 1, "",
         R"("invalid args `telemetryEnabled` for command `send_telemetry`: invalid type: string \"yes\", expected a boolean")"},
        {{"send_telemetry", R"({"event":"complete","telemetryEnabled":true})"}, 1, "",
         R"("invalid args `config` for command `send_telemetry`: command send_telemetry missing required key config")"},
        {{"install", "{}"}, 1, "",
         R"("invalid args `config` for command `install`: command install missing required key config")"},
        {{"validate_smtp_client_values", R"({"smtpClient":{},"autoFilledWithMockData":1})"}, 1, "",
         R"("invalid args `autoFilledWithMockData` for command `validate_smtp_client_values`: invalid type: integer `1`, expected a boolean")"},
    });
}

TEST_F(Invoke, NamesOutsideTheTableAreNotHandled) {
    check({
        {{"Install", "{}"}, 1, "", R"("Command Install not found")"},
        {{"get_configs"}, 1, "", R"("Command get_configs not found")"},
        {{"plugin:window|close"}, 1, "", R"("Command plugin:window|close not allowed by ACL")"},
        {{"plugin:opener|open_path", R"({"path":"/etc"})"}, 1, "", R"("Command plugin:opener|open_path not allowed by ACL")"},
        {{"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"}, 1, "", R"("Not allowed to open url file:///etc/passwd")"},
        {{"plugin:app|version"}, 0, R"("0.1.0")", ""},
    });
}

TEST_F(Invoke, LocalesComeFromTheEnvironment) {
    std::map<std::string, std::optional<std::string>> env = {
        {"LANGUAGE", "de_DE:fr"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "de_DE.UTF-8"}};
    check({{{"get_system_locales"}, 0, R"(["de-DE","fr"])", ""}}, env);
    check({{{"get_system_locales"}, 0, "[]", ""}},
          {{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}});
}

// The registry password reaches its secret cell and is not readable back by the page.
TEST_F(Invoke, TheCommandLinePluginHidesTheRegistryPassword) {
    const std::string catalogue = qv_test::fixture_catalogue_path();
    check({
        {{"--bundle", catalogue, "--harbor-password", "s3cret", "--ignore-update", "plugin:cli|cli_matches"}, 0,
         R"({"args":{"bundle":{"occurrences":1,"value":")" + catalogue +
             R"("},"harbor-password":{"occurrences":1,"value":"[REDACTED]"},"ignore-update":{"occurrences":1,"value":true}},"subcommand":null})",
         ""},
        {{"--unknown", "plugin:cli|cli_matches"}, 0, R"({"args":{},"subcommand":null})", ""},
    });
}

// The catalogue the installer starts with: `--bundle` beats INSTALLER_BUNDLE, which beats the
// built-in one; a catalogue that cannot be read stops the start with the loader's error.
TEST_F(Invoke, TheBundleOptionBeatsTheEnvironment) {
    const std::string fixture = qv_test::fixture_catalogue_path();
    const std::string missing = (state_ / "missing.yaml").string();
    auto first_module = [&](std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env) {
        argv.push_back("get_available_modules");
        auto r = invoke(argv, std::move(env));
        if (r.status != 0) return "status " + std::to_string(r.status) + ": " + last_line(r.err);
        return Json::parse(r.out).at(0).at("name").get<std::string>();
    };
    EXPECT_EQ(first_module({"--bundle", fixture}, {{"INSTALLER_BUNDLE", missing}}), "Base");
    EXPECT_EQ(first_module({}, {{"INSTALLER_BUNDLE", fixture}}), "Base");
    EXPECT_EQ(first_module({}, {{"INSTALLER_BUNDLE", std::nullopt}}), "Quorvane Core");
    const std::string stopped = first_module({"--bundle", missing}, {{"INSTALLER_BUNDLE", fixture}});
    EXPECT_TRUE(stopped.starts_with("status 1: ")) << stopped;
    EXPECT_NE(stopped.find("Failed to load bundle from file: "), std::string::npos) << stopped;
}

namespace {

// `levels` arrays (or objects with the key "a") one inside the other around 0.
std::string nested(std::size_t levels, bool objects = false) {
    std::string out;
    out.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) out += objects ? "{\"a\":" : "[";
    out += "0";
    for (std::size_t i = 0; i < levels; ++i) out += objects ? "}" : "]";
    return out;
}

}  // namespace

// An argument nested deeper than a configuration document may be is refused, whatever the
// command, before anything copies, compares or prints it (which would recurse as deep).
TEST_F(Invoke, EveryCommandRefusesAnArgumentNestedTooDeep) {
    const std::map<std::string_view, std::string> key_of = {
        {"greet", "name"},
        {"install", "config"},
        {"download_config", "config"},
        {"fetch_openstack_metadata", "credentials"},
        {"fetch_vm_cluster_resources", "params"},
        {"send_telemetry", "config"},
        {"validate_cert_manager_data", "config"},
        {"validate_smtp_client_values", "smtpClient"},
        {"validate_deployment_domain", "domain"},
        {"validate_ssh_private_key_path", "path"},
    };
    const std::string deep = nested(10000);
    std::vector<InvokeCase> cases;
    for (std::string_view name : command_names()) {
        // A command without arguments is given one it does not know.
        const auto found = key_of.find(name);
        const std::string key = found != key_of.end() ? found->second : "extra";
        cases.push_back({{std::string(name), "{\"" + key + "\":" + deep + "}"},
                         1,
                         "",
                         "\"invalid args `" + key + "` for command `" + std::string(name) +
                             "`: recursion limit exceeded\""});
    }
    // Deep inside a machine of the resource probe, as an array or as an object.
    const std::string vm_error = R"("invalid args `params` for command `fetch_vm_cluster_resources`: recursion limit exceeded")";
    for (const char* field : {"hostname", "ssh_port", "ssh_private_key_path"})
        for (bool objects : {false, true})
            cases.push_back({{"fetch_vm_cluster_resources",
                              std::string(R"({"params":{"vm_nodes":[{")") + field + "\":" + nested(5000, objects) + "}]}}"},
                             1,
                             "",
                             vm_error});
    // The limit is the configuration's: 128 levels pass to the command's own reading, 129 do not.
    cases.push_back({{"greet", "{\"name\":" + nested(128) + "}"},
                     1,
                     "",
                     R"("invalid args `name` for command `greet`: invalid type: sequence, expected a string")"});
    cases.push_back({{"greet", "{\"name\":" + nested(129) + "}"},
                     1,
                     "",
                     R"("invalid args `name` for command `greet`: recursion limit exceeded")"});
    check(cases);
}

// The real process answers every dialog call, whatever the shape of its arguments, and goes
// on to exit as documented (1 with the error, 0 with the cancelled dialog's null).
TEST_F(Invoke, EveryDialogCallIsAnsweredWhateverItsArguments) {
    std::vector<InvokeCase> cases;
    for (const auto& c : qv_ui_test::dialog_calls()) {
        if (c.error.empty()) {
            cases.push_back({{c.command, c.args}, 0, "null", ""});
        } else {
            cases.push_back({{c.command, c.args}, 1, "", Json(c.error).dump()});
        }
    }
    check(cases);
}

// The configuration export takes an object, as the page builds it; nothing else reaches the file.
TEST_F(Invoke, TheExportRefusesAConfigurationThatIsNotAnObject) {
    const std::string path = (state_ / "export.yaml").string();
    check({
        {{"--dialog-path", path, "download_config", R"({"config":"s"})"}, 1, "",
         R"("invalid args `config` for command `download_config`: invalid type: string \"s\", expected a map")"},
        {{"--dialog-path", path, "download_config", R"({"config":[1]})"}, 1, "",
         R"("invalid args `config` for command `download_config`: invalid type: sequence, expected a map")"},
        {{"--dialog-path", path, "download_config", R"({"config":null})"}, 1, "",
         R"("invalid args `config` for command `download_config`: invalid type: null, expected a map")"},
    });
    EXPECT_FALSE(std::filesystem::exists(path));
    check({{{"--dialog-path", path, "download_config", R"({"config":{"a":1}})"}, 0, "null", ""}});
    EXPECT_TRUE(std::filesystem::exists(path));
}

// In process: the handler itself, with the app the set-up makes.
class Handler : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-handler-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        state_ = tmpl;
        env_.set("INSTALLER_STATE_DIR", state_.string()).unset("INSTALLER_BUNDLE");
        app_ = std::make_shared<app::App>(nullptr, nullptr, 2);
        ASSERT_TRUE(app::setup_app(app_));
    }
    void TearDown() override {
        app_.reset();
        std::filesystem::remove_all(state_);
    }
    // Answers the call, or nothing when the handler did not take it.
    std::optional<CommandAnswer> call(std::string name, Json args) {
        std::promise<CommandAnswer> promise;
        auto future = promise.get_future();
        auto responder = std::make_shared<Responder>([&](CommandAnswer a) { promise.set_value(std::move(a)); });
        if (!invoke_handler(app_, Invocation{std::move(name), std::move(args), responder})) return std::nullopt;
        return future.get();
    }
    qv_test::EnvGuard env_;
    std::filesystem::path state_;
    std::shared_ptr<app::App> app_;
};

TEST_F(Handler, BodiesAnswerThroughTheTableWithTheirOwnTexts) {
    Json args = {{"config", Json::object()}, {"credentials", Json::object()}, {"params", Json::object()},
                 {"event", "complete"}, {"telemetryEnabled", true}, {"smtpClient", Json::object()},
                 {"domain", "example.com"}, {"path", "/nonexistent"}};
    auto metadata = call("fetch_openstack_metadata", args);
    ASSERT_TRUE(metadata.has_value());
    ASSERT_FALSE(metadata->has_value());
    EXPECT_EQ(metadata->error(),
              Json("invalid args `credentials` for command `fetch_openstack_metadata`: missing field `auth_url`"));
    // A built body answers through the table with its own texts.
    auto vm = call("fetch_vm_cluster_resources", args);
    ASSERT_TRUE(vm.has_value());
    ASSERT_FALSE(vm->has_value());
    EXPECT_EQ(vm->error(), Json("invalid args `params` for command `fetch_vm_cluster_resources`: missing field `vm_nodes`"));
    EXPECT_FALSE(call("Install", Json::object()).has_value());
    EXPECT_EQ(call("greet", {{"name", "x"}})->value(), Json("Hello, x! Welcome to the Quorvane Installer."));
}

// A body that throws is answered with the exception's text, on the page's thread or on a
// runtime task, and the process goes on serving; a body that answered before it threw keeps
// its answer.
TEST_F(Handler, AnExceptionEscapingABodyIsAnsweredAndLogged) {
    const struct {
        std::function<void(const std::shared_ptr<Responder>&)> body;
        CommandAnswer expected;
    } cases[] = {
        {[](auto&) { throw std::runtime_error("the body broke"); },
         std::unexpected(Json("Command probe failed: the body broke"))},
        {[](auto&) { throw 42; }, std::unexpected(Json("Command probe failed: an exception of unknown type"))},
        {[](const std::shared_ptr<Responder>& r) {
             r->resolve("early");
             throw std::runtime_error("after the answer");
         },
         AnswerJson("early")},
    };
    std::mutex mutex;
    std::condition_variable logged_cv;
    std::vector<std::string> logged;
    installer_commons::log::set_listener([&](std::string_view target, installer_commons::log::Level level, std::string_view message) {
        if (target != "installer_ui::commands" || level != installer_commons::log::Level::err) return;
        std::lock_guard lock(mutex);
        logged.emplace_back(message);
        logged_cv.notify_all();
    });
    for (const auto& c : cases) {
        // Once in place, once as a task of the runtime, as the table runs its bodies.
        for (bool on_runtime : {false, true}) {
            std::promise<CommandAnswer> promise;
            auto responder = std::make_shared<Responder>([&](CommandAnswer a) { promise.set_value(std::move(a)); });
            auto run = [&c, responder] { at_boundary("probe", responder, [&] { c.body(responder); }); };
            if (on_runtime)
                boost::asio::post(app_->runtime(), run);
            else
                run();
            auto future = promise.get_future();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(future.get(), c.expected) << on_runtime;
        }
    }
    {
        // A body that answered first is logged after its answer arrived.
        std::unique_lock lock(mutex);
        logged_cv.wait_for(lock, std::chrono::seconds(60), [&] { return logged.size() >= 6; });
    }
    installer_commons::log::set_listener(nullptr);
    EXPECT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged.front(), "command probe failed with an exception: the body broke");
    EXPECT_EQ(logged.back(), "command probe failed with an exception: after the answer");
    // The runtime still serves commands.
    auto greeting = call("greet", {{"name", "x"}});
    ASSERT_TRUE(greeting.has_value());
    EXPECT_TRUE(greeting->has_value());
    std::promise<void> ran;
    boost::asio::post(app_->runtime(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(AsyncMutex, WaitersRunInOrderWithoutHoldingAThread) {
    boost::asio::thread_pool pool(1);  // one thread: a blocked waiter would deadlock
    app::AsyncMutex<std::vector<int>> mutex(pool.get_executor(), {});
    std::promise<void> done;
    std::optional<app::AsyncMutex<std::vector<int>>::Guard> held;
    std::promise<void> first_locked;
    mutex.lock([&](auto guard) {
        guard->push_back(0);
        held.emplace(std::move(guard));
        first_locked.set_value();
    });
    first_locked.get_future().wait();
    for (int i = 1; i <= 3; ++i) mutex.lock([&, i](auto guard) {
        guard->push_back(i);
        if (i == 3) done.set_value();
    });
    // The pool's only thread is free although three waiters are queued.
    std::promise<void> ran;
    boost::asio::post(pool, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    held.reset();
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::vector<int> seen;
    std::promise<void> read;
    mutex.lock([&](auto guard) {
        seen = *guard;
        read.set_value();
    });
    read.get_future().wait();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    pool.join();
}

TEST(CommandTable, EighteenNames) {
    auto names = command_names();
    EXPECT_EQ(names.size(), 18u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 18u);
    // The list is made from the table: its first and last entries are there.
    EXPECT_EQ(names.front(), "greet");
    EXPECT_EQ(names.back(), "check_updates");
}

}  // namespace
}  // namespace installer_ui::commands
