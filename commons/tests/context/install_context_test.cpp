#include "context/install_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "context/state_dir.h"
#include "support/env_guard.h"

using namespace installer_commons;

TEST(InstallContext, StateDirectoryFromTheEnvironment) {
    qv_test::EnvGuard env;
    env.set("HOME", "/home/op");
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {"~/state", "/home/op/state"},
        {"relative/state", cwd + "/relative/state"},
        {"/srv/installer", "/srv/installer"},
        {"/srv/inst\xff"
         "aller",
         "/home/op/.vantel-installer"},
        {nullptr, "/home/op/.vantel-installer"},
    };
    for (const auto& c : cases) {
        if (c.value)
            env.set("INSTALLER_STATE_DIR", c.value);
        else
            env.unset("INSTALLER_STATE_DIR");
        const auto dir = context::default_state_dir();
        EXPECT_EQ(dir.string(), c.expected) << (c.value ? c.value : "(unset)");
        // The installer builds its context over that directory unchanged.
        EXPECT_EQ(context::new_install_context(config::default_config(), dir).state_dir, c.expected);
    }
}

TEST(InstallContext, StatePathOfANewContext) {
    qv_test::EnvGuard env;
    env.set("HOME", "/home/op");
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"", ""},  // the telemetry command's short-lived context
        {"~", "/home/op"},
        {"~/x", "/home/op/x"},
        {"rel", cwd + "/rel"},
        {"/a/\xff/b", "/a/\xef\xbf\xbd/b"},  // invalid bytes become U+FFFD
    };
    for (const auto& c : cases)
        EXPECT_EQ(context::new_install_context(config::default_config(), c.path).state_dir, c.expected) << c.path;
}

TEST(InstallContext, FreshContext) {
    config::Config config = config::default_config();
    config.settings.name = "lab";
    config.settings.ssh = config::SshConfig{"root", {"/k.pub"}, {"/k"}, std::nullopt};
    auto ctx = context::new_install_context(config, "/srv/state");

    EXPECT_EQ(ctx.config, config);
    EXPECT_EQ(ctx.state, context::State{});
    EXPECT_TRUE(ctx.completed_steps_hashes.empty());
    EXPECT_FALSE(ctx.deployed_charts.has_value());
    EXPECT_TRUE(ctx.secret_providers.empty());
    EXPECT_TRUE(ctx.value_providers.empty());
    ASSERT_NE(ctx.ssh_manager, nullptr);
    EXPECT_EQ(ctx.ssh_manager->ssh_config(), config.settings.ssh);
    EXPECT_EQ(ctx.ssh_manager->connect_timeout(), std::chrono::seconds(10));

    // The reporter swallows every event: it is the no-op one, not shared with anything else.
    ASSERT_NE(ctx.progress_reporter, nullptr);
    EXPECT_NE(dynamic_cast<context::NoopProgressReporter*>(ctx.progress_reporter.get()), nullptr);
    EXPECT_EQ(ctx.progress_reporter.use_count(), 1);
    context::report_progress(*ctx.progress_reporter, "vm", "VM provisioning", context::ProgressStatus::failed, "boom");

    // The telemetry record is the context's own.
    EXPECT_TRUE(ctx.telemetry.snapshot().steps.empty());

    // Without SSH settings the manager has none.
    auto plain = context::new_install_context(config::default_config(), "");
    ASSERT_NE(plain.ssh_manager, nullptr);
    EXPECT_FALSE(plain.ssh_manager->ssh_config().has_value());
}
