#include "util/child_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

using namespace installer_commons;
namespace fs = std::filesystem;

namespace {

constexpr const char* dir_variable = "QV_WATCHDOG_TEST_DIR";

using qv_test::process_gone;
using qv_test::wait_until;

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::stol(qv_test::read_text(file))); }

}  // namespace

// The installer's side, run in a process of its own by the test below: two children started from
// threads of their own (neither watches its parent; the second stops on SIGINT by writing a
// file), and a socket folder; then it waits to be ended.
TEST(ChildWatchdog, DISABLED_InstallerSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.NothingOutlivesTheProcessHoweverItEnds";
    const fs::path dir(base);
    std::vector<std::thread> threads;
    threads.emplace_back([dir] {
        (void)util::run_child({"/bin/sh", {"-c", "echo $$ > '" + (dir / "plain.pid").string() + "'; exec sleep 600"}});
    });
    threads.emplace_back([dir] {
        util::ChildCommand command{"/bin/sh",
                                   {"-c", "trap 'echo stopped > \"$0/stopped\"; exit 0' INT; echo $$ > \"$0/polite.pid\"; "
                                          "while :; do sleep 1; done",
                                    dir.string()}};
        command.stop_signal = SIGINT;
        (void)util::run_child(command);
    });
    fs::create_directory(dir / "agent");
    std::ofstream(dir / "agent" / "agent.sock") << "";
    util::child_watchdog::remove_at_exit(dir / "agent" / "agent.sock");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "plain.pid") && fs::exists(dir / "polite.pid"); },
                           std::chrono::seconds(60)));
    std::ofstream(dir / "ready") << "";
    // Ended by a signal, or, as a closed window ends it, by leaving with the children running.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "leave"); }, std::chrono::seconds(300)));
    std::_Exit(0);
}

TEST(ChildWatchdog, NothingOutlivesTheProcessHoweverItEnds) {
    const struct {
        const char* name;
        int signal;  // 0: the process leaves by itself
    } endings[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"exit", 0}};
    for (const auto& ending : endings) {
        qv_test::TempDir dir;
        const pid_t installer =
            qv_test::start_test_helper("ChildWatchdog.DISABLED_InstallerSide", dir_variable, dir.path.string());
        ASSERT_GT(installer, 0);

        const bool ready = wait_until([&] { return fs::exists(dir.path / "ready"); }, std::chrono::seconds(120));
        if (!ready) ::kill(installer, SIGKILL);
        ASSERT_TRUE(ready) << ending.name;
        const pid_t plain = pid_in(dir.path / "plain.pid"), polite = pid_in(dir.path / "polite.pid");
        if (ending.signal != 0) ASSERT_EQ(::kill(installer, ending.signal), 0);
        else std::ofstream(dir.path / "leave") << "";
        int status = 0;
        ASSERT_EQ(::waitpid(installer, &status, 0), installer);
        if (ending.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << ending.name << " " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ending.name << " " << status;
        }

        EXPECT_TRUE(wait_until([&] { return process_gone(plain); }, std::chrono::seconds(20))) << ending.name;
        EXPECT_TRUE(wait_until([&] { return process_gone(polite); }, std::chrono::seconds(20))) << ending.name;
        // The second child was asked with its own stop signal and had its time to stop.
        EXPECT_EQ(qv_test::read_text(dir.path / "stopped"), "stopped\n") << ending.name;
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dir.path / "agent"); }, std::chrono::seconds(20)))
            << ending.name;
        if (!process_gone(plain)) ::kill(plain, SIGKILL);
        if (!process_gone(polite)) ::kill(polite, SIGKILL);
    }
}

// One watchdog serves every child the process starts, and it stays while the process runs.
TEST(ChildWatchdog, OneWatchdogForAllChildren) {
    const pid_t first = util::child_watchdog::watchdog_pid();
    ASSERT_GT(first, 0);
    for (int i = 0; i < 3; ++i) {
        auto run = util::run_child({"/bin/sh", {"-c", "exit 0"}});
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(run->success());
    }
    EXPECT_EQ(util::child_watchdog::watchdog_pid(), first);
    EXPECT_FALSE(process_gone(first));
}
