#include "util/child_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer/utils/ssh/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/child_process.h"
#include "util/secret.h"

using namespace installer_commons;
namespace fs = std::filesystem;

namespace {

constexpr const char* dir_variable = "QV_WATCHDOG_TEST_DIR";

using qv_test::process_gone;
using qv_test::wait_until;

using qv_test::pid_in;

pid_t start_helper(const std::string& test, const fs::path& dir, const std::string& file) {
    return qv_test::start_ready_test_helper(test, dir_variable, dir, file);
}

// Whether the process's memory holds `needle`: at the address `at`, or anywhere in a readable
// mapping of at most 256 MiB (the watchdog has no larger one; a sanitizer build's reserved
// ranges are larger and would only read as zeros).
bool memory_holds(pid_t pid, std::string_view needle, std::uintptr_t at) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ADD_FAILURE() << "cannot read the memory of process " << pid << ": " << std::strerror(errno);
        return false;
    }
    std::string at_bytes(needle.size(), '\0');
    bool found = ::pread(mem, at_bytes.data(), at_bytes.size(), static_cast<off_t>(at)) ==
                     static_cast<ssize_t>(needle.size()) &&
                 at_bytes == needle;
    std::istringstream maps(qv_test::read_text(proc + "/maps"));
    std::string line;
    while (!found && std::getline(maps, line)) {
        std::uintptr_t start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (end - start > (std::uintptr_t{256} << 20)) continue;
        std::string region(end - start, '\0');
        const ssize_t n = ::pread(mem, region.data(), region.size(), static_cast<off_t>(start));
        if (n > 0) found = std::string_view(region.data(), static_cast<std::size_t>(n)).find(needle) != std::string_view::npos;
    }
    ::close(mem);
    return found;
}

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

// The installer's side of the test below: a secret in memory before the watchdog starts (as a
// node key decrypted before the first child), then the watchdog; it waits to be told to leave.
TEST(ChildWatchdog, DISABLED_SecretHolderSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.HoldsNothingOfTheInstaller";
    const fs::path dir(base);
    const util::SecretString secret("qv-watchdog-marker-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::ofstream(dir / "marker") << secret.expose();
    std::ofstream(dir / "address") << reinterpret_cast<std::uintptr_t>(secret.expose().data());
    const pid_t watchdog = util::child_watchdog::watchdog_pid();
    std::ofstream(dir / "watchdog.tmp") << watchdog;
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "leave"); }, std::chrono::seconds(300)));
    std::_Exit(0);
}

// The watchdog is a program of its own: none of the installer's pages, none of its secrets, and
// the memory of a small program.
TEST(ChildWatchdog, HoldsNothingOfTheInstaller) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_SecretHolderSide", dir.path, "watchdog.pid");
    ASSERT_GT(installer, 0);
    const pid_t watchdog = pid_in(dir.path / "watchdog.pid");
    ASSERT_GT(watchdog, 0);
    const std::string marker = qv_test::read_text(dir.path / "marker");
    ASSERT_FALSE(marker.empty());
    const auto address = static_cast<std::uintptr_t>(std::stoull(qv_test::read_text(dir.path / "address")));
    const std::string installer_program = fs::read_symlink("/proc/" + std::to_string(installer) + "/exe").string();

    EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(watchdog) + "/exe").string(), installer_program);
    EXPECT_EQ(qv_test::read_text("/proc/" + std::to_string(watchdog) + "/maps").find(installer_program),
              std::string::npos);
    EXPECT_FALSE(memory_holds(watchdog, marker, address));
    const long pss = qv_test::pss_kib(std::to_string(watchdog));
    EXPECT_GT(pss, 0);
    EXPECT_LE(pss, 2048) << "KiB";
    // Not printed: the installer's environment may hold a password.
    EXPECT_TRUE(qv_test::read_text("/proc/" + std::to_string(watchdog) + "/environ").empty());

    std::ofstream(dir.path / "leave") << "";
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    EXPECT_TRUE(wait_until([&] { return process_gone(watchdog); }, std::chrono::seconds(20)));
}

// The installer's side of the test below: the first start fails (no descriptor to be had), the
// next child's succeeds. What it saw goes to report.txt.
TEST(ChildWatchdog, DISABLED_StartAgainSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AFailedStartIsTriedAgainAtTheNextChild";
    const fs::path dir(base);
    std::ostringstream report;
    {
        qv_test::LogCapture logs;
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const rlimit none{0, files.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &none);
        const pid_t failed = util::child_watchdog::watchdog_pid();
        ::setrlimit(RLIMIT_NOFILE, &files);
        report << "failed start: " << failed << "\n";
        report << "warnings: " << logs.matching("cannot start the child watchdog").size() << "\n";
        auto run = util::run_child({"/bin/sh", {"-c", "exit 0"}});
        report << "child: " << (run && run->success() ? "ran" : "failed") << "\n";
        const pid_t watchdog = util::child_watchdog::watchdog_pid();
        report << "watchdog after the child: " << (watchdog > 0 && !process_gone(watchdog) ? "running" : "none")
               << "\n";
        report << "warnings: " << logs.matching("cannot start the child watchdog").size() << "\n";
    }
    std::ofstream(dir / "report.tmp") << report.str();
    fs::rename(dir / "report.tmp", dir / "report.txt");
    std::_Exit(0);
}

// One failed start (a transient lack of descriptors or processes) leaves no later child unwatched.
TEST(ChildWatchdog, AFailedStartIsTriedAgainAtTheNextChild) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_StartAgainSide", dir.path, "report.txt");
    ASSERT_GT(installer, 0);
    ::waitpid(installer, nullptr, 0);
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
              "failed start: 0\nwarnings: 1\nchild: ran\nwatchdog after the child: running\nwarnings: 1\n");
}

// A group the table has no room for is said so in the log; room made by an ended child is used
// again. The ids are beyond any process id the kernel gives out, so no signal ever reaches one.
TEST(ChildWatchdog, AFullGroupTableIsLogged) {
    ASSERT_GT(util::child_watchdog::watchdog_pid(), 0);
    qv_test::LogCapture logs;
    constexpr pid_t first_id = 1 << 30;
    pid_t next = first_id;
    while (logs.matching("is full").empty() && next < first_id + 100'000)
        util::child_watchdog::watch_group(next++, SIGTERM, std::chrono::seconds(1));
    const pid_t refused = next - 1;
    const auto full = logs.matching("is full");
    ASSERT_EQ(full.size(), 1u) << "no warning after " << next - first_id << " groups";
    EXPECT_EQ(full[0], "warning installer_commons::util::child_watchdog: the child watchdog's table of " +
                           std::to_string(refused - first_id) + " process groups is full: process group " +
                           std::to_string(refused) + " is not stopped if the installer is killed");
    util::child_watchdog::unwatch_group(first_id);
    util::child_watchdog::watch_group(refused, SIGTERM, std::chrono::seconds(1));
    EXPECT_EQ(logs.matching("is full").size(), 1u);
    for (pid_t id = first_id; id <= refused; ++id) util::child_watchdog::unwatch_group(id);
}

// The installer's side of the test below: a terraform stand-in that counts the SIGINTs it gets
// and goes on, run with a time limit. It names its watchdog first.
TEST(ChildWatchdog, DISABLED_TimeLimitSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AStoppedGroupIsAskedOnceAndKilledOnTime";
    const fs::path dir(base);
    std::ofstream(dir / "watchdog.tmp") << util::child_watchdog::watchdog_pid();
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
    util::ChildCommand command{"/bin/sh",
                               {"-c", "trap 'echo interrupt >> \"$0/interrupts\"' INT; echo $$ > \"$0/child.pid\"; "
                                      "while :; do sleep 1; done",
                                dir.string()}};
    command.time_limit = std::chrono::milliseconds(500);
    command.stop_signal = SIGINT;
    command.stop_grace = std::chrono::seconds(10);
    (void)util::run_child(command);
    std::_Exit(0);
}

// At the time limit the group gets its stop signal and its grace; when the installer ends
// within that grace, the watchdog neither asks again (terraform's second interrupt leaves without
// writing its state) nor starts a new grace: the kill comes at the first one's end. So too when
// the watchdog was killed meanwhile and the installer had to start another one.
TEST(ChildWatchdog, AStoppedGroupIsAskedOnceAndKilledOnTime) {
    using namespace std::chrono;
    for (const bool watchdog_killed : {false, true}) {
        SCOPED_TRACE(watchdog_killed ? "the watchdog killed within the grace" : "the same watchdog");
        qv_test::TempDir dir;
        const pid_t installer = start_helper("ChildWatchdog.DISABLED_TimeLimitSide", dir.path, "interrupts");
        ASSERT_GT(installer, 0);
        const auto asked = steady_clock::now();
        const pid_t child = pid_in(dir.path / "child.pid");
        if (watchdog_killed) {
            const pid_t watchdog = pid_in(dir.path / "watchdog.pid");
            ASSERT_GT(watchdog, 0);
            ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
            EXPECT_TRUE(wait_until([&] { return process_gone(watchdog); }, seconds(20)));
        }
        // Well inside the 10 s grace.
        std::this_thread::sleep_until(asked + seconds(5));
        ASSERT_EQ(::kill(installer, SIGKILL), 0);
        ::waitpid(installer, nullptr, 0);
        EXPECT_TRUE(wait_until([&] { return process_gone(child); }, seconds(60)));
        const auto gone_after = duration_cast<milliseconds>(steady_clock::now() - asked);
        EXPECT_EQ(qv_test::read_text(dir.path / "interrupts"), "interrupt\n");
        // The grace's end, not 10 s after the installer's end (at 15 s or later).
        EXPECT_GE(gone_after, seconds(9));
        EXPECT_LT(gone_after, seconds(14));
        if (!process_gone(child)) ::kill(child, SIGKILL);
    }
}

// The installer's side of the test below: a child (which stops on SIGTERM by writing a file; its
// shell's report of the ended sleep would meet a closed pipe)
// and a socket folder, listed with the watchdog it names; it says when its log tells that
// the watchdog has ended, and waits to be killed.
TEST(ChildWatchdog, DISABLED_ReplacementSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AKilledWatchdogIsReplacedWithTheWholeAccount";
    const fs::path dir(base);
    qv_test::LogCapture logs;
    std::thread([dir] {
        (void)util::run_child({"/bin/sh", {"-c", "exec 2>/dev/null; trap 'echo stopped > \"$0/stopped\"; exit 0' TERM; echo $$ > \"$0/child.pid\"; "
                                                 "while :; do sleep 1; done",
                                           dir.string()}});
    }).detach();
    fs::create_directory(dir / "agent");
    std::ofstream(dir / "agent" / "agent.sock") << "";
    util::child_watchdog::remove_at_exit(dir / "agent" / "agent.sock");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "child.pid"); }, std::chrono::seconds(60)));
    std::ofstream(dir / "watchdog.tmp") << util::child_watchdog::watchdog_pid();
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
    ASSERT_TRUE(wait_until([&] { return !logs.matching("has ended").empty(); }, std::chrono::seconds(300)));
    // Once the new one has been handed the account (it is started under the same lock).
    const pid_t replacement = util::child_watchdog::watchdog_pid();
    std::ofstream(dir / "warnings.tmp") << [&] {
        std::string text = "replacement running: " +
                           std::string(replacement > 0 && !process_gone(replacement) ? "yes" : "no") + "\n";
        for (const auto& line : logs.matching("child watchdog"))
            if (line.starts_with("warning ")) text += line + "\n";
        return text;
    }();
    fs::rename(dir / "warnings.tmp", dir / "warnings.txt");
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A watchdog killed while the installer runs is noticed at once, without any new child, said in
// the log once, and replaced by one that knows every group and file: when the installer is
// killed next, its child is stopped with its own signal and the socket folder goes.
TEST(ChildWatchdog, AKilledWatchdogIsReplacedWithTheWholeAccount) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_ReplacementSide", dir.path, "watchdog.pid");
    ASSERT_GT(installer, 0);
    const pid_t watchdog = pid_in(dir.path / "watchdog.pid"), child = pid_in(dir.path / "child.pid");
    ASSERT_GT(watchdog, 0);
    ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
    const bool noticed = wait_until([&] { return fs::exists(dir.path / "warnings.txt"); }, std::chrono::seconds(20));
    EXPECT_TRUE(noticed) << "the installer did not notice that its watchdog had ended";
    if (noticed) {
        EXPECT_EQ(qv_test::read_text(dir.path / "warnings.txt"),
                  "replacement running: yes\nwarning installer_commons::util::child_watchdog: the child watchdog (process " +
                      std::to_string(watchdog) + ") has ended; starting a new one\n");
    }
    ASSERT_EQ(::kill(installer, SIGKILL), 0);
    ::waitpid(installer, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }, std::chrono::seconds(20)));
    EXPECT_EQ(qv_test::read_text(dir.path / "stopped"), "stopped\n");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir.path / "agent"); }, std::chrono::seconds(20)));
    if (!process_gone(child)) ::kill(child, SIGKILL);
}

// The installer's side of the test below, run in a user and process namespace of its own whose
// vm.memfd_noexec the test has set: the watchdog is started, and where it runs from (its
// program file as the kernel names it) goes to report.txt with what the log said.
TEST(ChildWatchdog, DISABLED_NoExecSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.StartsWhereTheKernelExecutesNoMemoryFile";
    const fs::path dir(base);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    std::ostringstream report;
    qv_test::LogCapture logs;
    const pid_t watchdog = util::child_watchdog::watchdog_pid();
    report << "watchdog: " << (watchdog > 0 && !process_gone(watchdog) ? "running" : "none") << "\n";
    std::error_code ignored;
    const std::string program = fs::read_symlink("/proc/" + std::to_string(watchdog) + "/exe", ignored).string();
    const std::string file_prefix = (dir / "tmp").string() + "/quorvane-installer-watchdog-";
    report << "program: "
           << (program.starts_with("/memfd:quorvane-installer-watchdog") ? "in memory"
               : program.starts_with(file_prefix) && program.ends_with("/quorvane-installer-watchdog (deleted)")
                   ? "a removed file of the temporary folder"
                   : program)
           << "\n";
    report << "temporary folder: " << std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator())
           << " entries\n";
    report << "start warnings: " << logs.matching("cannot start the child watchdog").size() << "\n";
    std::ofstream(dir / "report.tmp") << report.str();
    fs::rename(dir / "report.tmp", dir / "report.txt");
    std::_Exit(0);
}

// Where the kernel executes no memory file unless it is made with MFD_EXEC (vm.memfd_noexec 1),
// or none at all (2), the watchdog still starts: from memory, or from a file on disk of which
// nothing is left once it runs. The setting belongs to a process namespace, which an
// unprivileged user can make with its own user namespace.
TEST(ChildWatchdog, StartsWhereTheKernelExecutesNoMemoryFile) {
    const char* unshare = "/usr/bin/unshare";
    const std::vector<std::string> namespace_args = {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc"};
    auto probe_args = namespace_args;
    for (const char* a : {"/bin/sh", "-c", "echo 2 > /proc/sys/vm/memfd_noexec"}) probe_args.emplace_back(a);
    bool namespaces = false;
    std::string refusal;
    if (fs::exists(unshare)) {
        auto probe = util::run_child({unshare, probe_args});
        namespaces = probe && probe->success();
        if (probe) refusal = probe->stderr_bytes;
    }
    if (!namespaces)
        GTEST_SKIP() << "no user and process namespace with its own vm.memfd_noexec can be made here: " << refusal;
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const struct {
        int memfd_noexec;
        const char* report;
    } rows[] = {
        {1, "watchdog: running\nprogram: in memory\ntemporary folder: 0 entries\nstart warnings: 0\n"},
        {2, "watchdog: running\nprogram: a removed file of the temporary folder\ntemporary folder: 0 entries\n"
            "start warnings: 0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.memfd_noexec);
        qv_test::TempDir dir;
        fs::create_directory(dir.path / "tmp");
        auto args = namespace_args;
        args.push_back("/bin/sh");
        args.push_back("-c");
        args.push_back("echo " + std::to_string(row.memfd_noexec) +
                       " > /proc/sys/vm/memfd_noexec && exec \"$0\" --gtest_filter=ChildWatchdog.DISABLED_NoExecSide "
                       "--gtest_also_run_disabled_tests");
        args.push_back(program);
        util::ChildCommand command{unshare, args};
        command.env = {{dir_variable, dir.path.string()}};
        command.time_limit = std::chrono::minutes(3);
        auto run = util::run_child(command);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), row.report) << run->stdout_bytes << run->stderr_bytes;
    }
}
