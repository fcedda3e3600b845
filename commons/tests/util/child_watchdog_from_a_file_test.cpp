#include "util/child_watchdog.h"
#include "support/child_watchdog_seams.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

using namespace installer_commons;
namespace fs = std::filesystem;

namespace {

constexpr const char* dir_variable = "QV_WATCHDOG_FILE_TEST_DIR";

using qv_test::process_gone;
using qv_test::wait_until;

using qv_test::pid_in;

pid_t start_helper(const std::string& test, const fs::path& dir, const std::string& file) {
    return qv_test::start_ready_test_helper(test, dir_variable, dir, file);
}

}  // namespace

// The installer's side of the test below: every start from a file (as where the kernel executes
// no memory file), a child, and what the watchdog runs from, in report.txt; then it waits to be
// killed.
TEST(ChildWatchdogFromAFile, DISABLED_FromAFileSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdogFromAFile.AWatchdogStartedFromAFileLeavesNoFileAndWorks";
    const fs::path dir(base);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    util::child_watchdog::start_from_a_file_for_tests();
    // Every name made in the folder while the watchdog starts (a kill in between would leave it).
    const int names = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(names, 0);
    ASSERT_GE(::inotify_add_watch(names, (dir / "tmp").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t watchdog = util::child_watchdog::watchdog_pid();
    std::size_t named = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(names, events, sizeof events)) > 0;) {
        for (const char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(at)->len)
            ++named;
    }
    ::close(names);
    std::error_code ignored;
    const std::string program = fs::read_symlink("/proc/" + std::to_string(watchdog) + "/exe", ignored).string();
    const std::string folder = (dir / "tmp").string() + "/";
    std::ostringstream report;
    report << "program: "
           << (program.starts_with(folder) && program.ends_with(" (deleted)") &&
                       program.find('/', folder.size()) == std::string::npos
                   ? "a removed file of the temporary folder"
                   : program)
           << "\n";
    report << "names made in the temporary folder: " << named << "\n";
    report << "temporary folder: " << std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator())
           << " entries\n";
    report << "name: " << qv_test::read_text("/proc/" + std::to_string(watchdog) + "/comm");
    std::thread([dir] {
        (void)util::run_child({"/bin/sh", {"-c", "echo $$ > \"$0/child.pid\"; exec sleep 600", dir.string()}});
    }).detach();
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "child.pid"); }, std::chrono::seconds(60)));
    std::ofstream(dir / "report.tmp") << report.str();
    fs::rename(dir / "report.tmp", dir / "report.txt");
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// Started from a file on disk, the watchdog leaves nothing of it there, not even for a moment (the
// file never has a name), and does its work: the child goes with the killed installer.
TEST(ChildWatchdogFromAFile, AWatchdogStartedFromAFileLeavesNoFileAndWorks) {
    qv_test::TempDir dir;
    fs::create_directory(dir.path / "tmp");
    const pid_t installer = start_helper("ChildWatchdogFromAFile.DISABLED_FromAFileSide", dir.path, "report.txt");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
              "program: a removed file of the temporary folder\nnames made in the temporary folder: 0\n"
              "temporary folder: 0 entries\nname: quorvane-instal\n");
    const pid_t child = pid_in(dir.path / "child.pid");
    ASSERT_EQ(::kill(installer, SIGKILL), 0);
    ::waitpid(installer, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }, std::chrono::seconds(20)));
    if (!process_gone(child)) ::kill(child, SIGKILL);
}
