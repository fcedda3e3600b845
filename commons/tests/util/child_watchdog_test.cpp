#include "util/child_watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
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
#include "support/child_watchdog_seams.h"
#include "util/log.h"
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

// The file of a stoppable child (below) named `name`: "pid" its id, "stopped" what it wrote.
fs::path child_file(const fs::path& dir, const std::string& name, const char* what) {
    return dir / (name == "child" ? std::string(what) == "pid" ? "child.pid" : "stopped" : name + "." + what);
}

// A child of the test's installer side that runs until it is stopped: on SIGTERM (which the
// watchdog sends its group) it writes "stopped" into its "stopped" file. Its id goes to its
// "pid" file; it is there, and the group listed, once this returns.
void start_stoppable_child(const fs::path& dir, const std::string& name = "child") {
    const fs::path pid = child_file(dir, name, "pid"), stopped = child_file(dir, name, "stopped");
    std::thread([pid, stopped] {
        (void)util::run_child({"/bin/sh",
                               {"-c", "exec 2>/dev/null; trap 'echo stopped > \"$1\"; exit 0' TERM; "
                                      "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; while :; do sleep 1; done",
                                pid.string(), stopped.string()}});
    }).detach();
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid); }, std::chrono::seconds(60)));
    // The child writes its id before its parent thread lists it.
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::listed_for_tests(pid_in(pid)); }, std::chrono::seconds(60)));
}

// The warnings of the child watchdog in the log, one a line, with "(process N)" for the watchdog
// `named`.
std::string watchdog_warnings(const qv_test::LogCapture& logs, pid_t named) {
    const std::string pid_text = "(process " + std::to_string(named) + ")";
    std::string text;
    for (auto line : logs.matching("child watchdog")) {
        if (!line.starts_with("warning ")) continue;
        if (const auto at = line.find(pid_text); at != std::string::npos) line.replace(at, pid_text.size(), "(process N)");
        text += line + "\n";
    }
    return text;
}

void write_report(const fs::path& dir, const std::string& text) {
    std::ofstream(dir / "report.tmp") << text;
    fs::rename(dir / "report.tmp", dir / "report.txt");
}

// The installer is killed; its stoppable children must then be stopped with their own signal.
void expect_child_stopped_after_the_installer_is_killed(pid_t installer, const fs::path& dir,
                                                        const std::vector<std::string>& names = {"child"}) {
    ASSERT_EQ(::kill(installer, SIGKILL), 0);
    ::waitpid(installer, nullptr, 0);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const pid_t child = pid_in(child_file(dir, name, "pid"));
        EXPECT_TRUE(wait_until([&] { return process_gone(child); }, std::chrono::seconds(20)));
        EXPECT_EQ(qv_test::read_text(child_file(dir, name, "stopped")), "stopped\n");
        if (!process_gone(child)) ::kill(child, SIGKILL);
    }
}

// Whether the process is stopped (SIGSTOP has taken effect).
bool process_stopped(pid_t pid) {
    const std::string stat = qv_test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// Whether a watchdog other than those named holds the whole account, by the limit.
bool replaced(std::initializer_list<pid_t> lost) {
    return wait_until(
        [&] {
            const pid_t now = util::child_watchdog::watchdog_up_to_date_for_tests();
            return now > 0 && std::find(lost.begin(), lost.end(), now) == lost.end();
        },
        std::chrono::seconds(20));
}

constexpr const char* unshare_program = "/usr/bin/unshare";
const std::vector<std::string> namespace_args = {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc"};

// Whether this machine makes a user, mount and process namespace of its own in which /bin/sh runs
// `script` (with its arguments) as root: nothing when it does, else why not.
std::optional<std::string> namespaces_refused(const std::vector<std::string>& script) {
    if (!fs::exists(unshare_program)) return std::string(unshare_program) + " is missing";
    auto args = namespace_args;
    args.push_back("/bin/sh");
    args.push_back("-c");
    args.insert(args.end(), script.begin(), script.end());
    auto probe = util::run_child({unshare_program, args});
    if (probe && probe->success()) return std::nullopt;
    return probe ? probe->stderr_bytes : std::string("it could not be run");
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
    util::child_watchdog::remove_with_folder_at_exit(dir / "agent" / "agent.sock");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "plain.pid") && fs::exists(dir / "polite.pid"); },
                           std::chrono::seconds(60)));
    // Each child writes its id before its thread lists it; the watchdog is to have both.
    ASSERT_TRUE(wait_until(
        [&] {
            return util::child_watchdog::listed_for_tests(pid_in(dir / "plain.pid")) &&
                   util::child_watchdog::listed_for_tests(pid_in(dir / "polite.pid")) &&
                   util::child_watchdog::watchdog_up_to_date_for_tests() > 0;
        },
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

// The installer's side of the test below: the first start fails (no descriptor to be had), with
// a group listed when `dir`/listed is there, in which case the descriptors stay out of reach until
// the log says that starts keep failing; then the next child's start succeeds. What it saw goes to
// report.txt.
TEST(ChildWatchdog, DISABLED_StartAgainSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AFailedStartIsTriedAgainAtTheNextChild";
    const fs::path dir(base);
    const bool listed = fs::exists(dir / "listed");
    constexpr pid_t group = 1 << 30;  // beyond any process id the kernel gives out
    std::ostringstream report;
    {
        qv_test::LogCapture logs;
        const auto warnings = [&] {
            std::string text;
            for (const auto& line : logs.matching("child watchdog"))
                if (line.starts_with("warning ")) text += line + "\n";
            return text;
        };
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const rlimit none{0, files.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &none);
        if (listed) {
            util::child_watchdog::watch_group(group, SIGTERM, std::chrono::seconds(1));
            (void)wait_until([&] { return !logs.matching("keep failing").empty(); }, std::chrono::seconds(20));
        }
        const pid_t failed = util::child_watchdog::watchdog_pid();
        ::setrlimit(RLIMIT_NOFILE, &files);
        report << "failed start: " << failed << "\n" << warnings();
        const std::size_t before = logs.matching("cannot start").size();
        auto run = util::run_child({"/bin/sh", {"-c", "exit 0"}});
        report << "child: " << (run && run->success() ? "ran" : "failed") << "\n";
        // At the back-off's time where a group was listed.
        pid_t watchdog = 0;
        (void)wait_until([&] { return (watchdog = util::child_watchdog::watchdog_pid()) > 0; }, std::chrono::seconds(20));
        report << "watchdog after the child: " << (watchdog > 0 && !process_gone(watchdog) ? "running" : "none")
               << "\n";
        report << "failed starts warned after the child: " << logs.matching("cannot start").size() - before << "\n";
        if (listed) util::child_watchdog::unwatch_group(group);
    }
    std::ofstream(dir / "report.tmp") << report.str();
    fs::rename(dir / "report.tmp", dir / "report.txt");
    std::_Exit(0);
}

// One failed start (a transient lack of descriptors or processes) leaves no later child unwatched.
// It is warned once, naming what failed; when something is listed, the keeper tries again at
// once, and once that fails too, the log says that starts keep failing, not the same again.
TEST(ChildWatchdog, AFailedStartIsTriedAgainAtTheNextChild) {
    const std::string target = "warning installer_commons::util::child_watchdog: ";
    const std::string failed = target +
                               "cannot start the child watchdog: no memory file can be made: Too many open files "
                               "(this process's limit of open files); child programs may outlive the installer\n";
    const struct {
        const char* name;
        bool listed;
        std::string report;
    } rows[] = {
        {"nothing listed", false,
         "failed start: 0\n" + failed +
             "child: ran\nwatchdog after the child: running\nfailed starts warned after the child: 0\n"},
        {"a group listed", true,
         "failed start: 0\n" + failed + target +
             "starts of the child watchdog keep failing; child programs are not watched until one stays (the next "
             "start in 1 s, then after longer waits)\n"
             "child: ran\nwatchdog after the child: running\nfailed starts warned after the child: 0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qv_test::TempDir dir;
        if (row.listed) std::ofstream(dir.path / "listed") << "";
        const pid_t installer = start_helper("ChildWatchdog.DISABLED_StartAgainSide", dir.path, "report.txt");
        ASSERT_GT(installer, 0);
        ::waitpid(installer, nullptr, 0);
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), row.report);
    }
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

// For the installer's sides below: names this process's watchdog in `dir` (watchdog.pid), and
// gives a terraform stand-in that counts the SIGINTs it gets in `dir`/interrupts and goes on,
// writing its id to `dir`/child.pid first, run with a time limit and a grace.
static void name_the_watchdog(const fs::path& dir) {
    std::ofstream(dir / "watchdog.tmp") << util::child_watchdog::watchdog_pid();
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
}
static util::ChildCommand interrupt_counter(const fs::path& dir, std::chrono::milliseconds time_limit,
                                            std::chrono::milliseconds grace) {
    util::ChildCommand command{"/bin/sh",
                               {"-c", "trap 'echo interrupt >> \"$0/interrupts\"' INT; echo $$ > \"$0/child.tmp\"; "
                                      "mv \"$0/child.tmp\" \"$0/child.pid\"; while :; do sleep 0.1; done",
                                dir.string()}};
    command.time_limit = time_limit;
    command.stop_signal = SIGINT;
    command.stop_grace = grace;
    return command;
}

// The installer's side of the test below: the stand-in with a time limit of 0.5 s and a grace
// of 10 s.
TEST(ChildWatchdog, DISABLED_TimeLimitSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AStoppedGroupIsAskedOnceAndKilledOnTime";
    const fs::path dir(base);
    name_the_watchdog(dir);
    (void)util::run_child(interrupt_counter(dir, std::chrono::milliseconds(500), std::chrono::seconds(10)));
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

// The installer's side of the test below: its watchdog stopped (SIGSTOP) once it holds the whole
// account, then the stand-in with a time limit of 1.5 s and a grace of 4 s. Once the stop has
// been sent to the stopped watchdog and is owed (or 60 s have passed), `dir`/taken says which,
// and the watchdog is killed; it writes "done" once the run has ended.
TEST(ChildWatchdog, DISABLED_OwedStopSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AStopTakenByAWatchdogThatDiesIsSentOnce";
    const fs::path dir(base);
    name_the_watchdog(dir);
    const pid_t watchdog = pid_in(dir / "watchdog.pid");
    ASSERT_GT(watchdog, 0);
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::watchdog_up_to_date_for_tests() == watchdog; },
                           std::chrono::seconds(60)));
    ASSERT_EQ(::kill(watchdog, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return process_stopped(watchdog); }, std::chrono::seconds(60)));
    std::thread run([&] {
        (void)util::run_child(interrupt_counter(dir, std::chrono::milliseconds(1500), std::chrono::seconds(4)));
    });
    // The stop sent to the stopped watchdog (nothing left queued for it), and not answered.
    const bool taken = wait_until(
        [&] {
            return util::child_watchdog::current_watchdog_for_tests() == watchdog &&
                   util::child_watchdog::stops_owed_at_current_for_tests() == 1 &&
                   util::child_watchdog::queued_at_current_for_tests() == 0;
        },
        std::chrono::seconds(60));
    std::ofstream(dir / "taken") << (taken ? "the stop taken, unanswered\n" : "the stop not seen taken and unanswered\n");
    ::kill(watchdog, SIGKILL);
    run.join();
    std::ofstream(dir / "done") << "";
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A stop taken by a watchdog that dies before it has read it is not lost: the stop is owed until a
// watchdog confirms it, and the installer sends it itself once the watchdog that took it has
// ended unconfirmed. The watchdog stopped before the time limit and killed once the stop has
// been sent to it: the child gets its stop signal once, not only the kill at the grace's end.
TEST(ChildWatchdog, AStopTakenByAWatchdogThatDiesIsSentOnce) {
    using namespace std::chrono;
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_OwedStopSide", dir.path, "done");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(qv_test::read_text(dir.path / "taken"), "the stop taken, unanswered\n");
    EXPECT_EQ(qv_test::read_text(dir.path / "interrupts"), "interrupt\n");
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    const pid_t child = pid_in(dir.path / "child.pid");
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }, seconds(20)));
    if (!process_gone(child)) ::kill(child, SIGKILL);
}

// The installer's side of the test below: a child that counts its SIGINTs in `dir`/interrupts,
// asked to stop (SIGINT) through the watchdog, whose answer is left unread; then the watchdog is
// killed, and the installer learns of its end from a message that meets its closed socket, or
// (with `dir`/reset) from its socket, which says so ahead of the answer (the watchdog died stopped,
// with a message of the installer's unread). Once a new watchdog holds the whole account and the
// old one's watch has ended, the SIGINTs counted go to report.txt, and it waits to be killed.
TEST(ChildWatchdog, DISABLED_AnsweredStopSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AnAnsweredStopIsNeverSentAgain";
    const fs::path dir(base);
    const bool reset = fs::exists(dir / "reset");
    std::thread([dir] {
        (void)util::run_child({"/bin/sh",
                               {"-c", "trap 'echo interrupt >> \"$0/interrupts\"' INT; echo $$ > \"$0/child.tmp\"; "
                                      "mv \"$0/child.tmp\" \"$0/child.pid\"; while :; do sleep 0.1; done",
                                dir.string()}});
    }).detach();
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "child.pid"); }, std::chrono::seconds(60)));
    const pid_t child = pid_in(dir / "child.pid");
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::listed_for_tests(child); }, std::chrono::seconds(60)));
    const pid_t first = util::child_watchdog::watchdog_pid();
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::watchdog_up_to_date_for_tests() == first; },
                           std::chrono::seconds(60)));
    util::child_watchdog::hold_answers_for_tests(true);
    util::child_watchdog::stop_group(child, SIGINT, std::chrono::seconds(60));
    // The watchdog has signalled the group and answered; the answer waits unread.
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(dir / "interrupts") && util::child_watchdog::answers_held_for_tests(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(util::child_watchdog::stops_owed_at_current_for_tests(), 1u);
    if (reset) {
        ASSERT_EQ(::kill(first, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return process_stopped(first); }, std::chrono::seconds(60)));
        std::ofstream(dir / "listed") << "";
        util::child_watchdog::remove_file_at_exit(dir / "listed");
        ASSERT_EQ(util::child_watchdog::queued_at_current_for_tests(), 0u);
    }
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_gone(first); }, std::chrono::seconds(60)));
    if (!reset) (void)util::run_child({"/bin/sh", {"-c", "exit 0"}});
    util::child_watchdog::hold_answers_for_tests(false);
    const bool settled = replaced({first}) && wait_until([] { return util::child_watchdog::watches_for_tests() == 1; },
                                                         std::chrono::seconds(20));
    std::istringstream interrupts(qv_test::read_text(dir / "interrupts"));
    int count = 0;
    for (std::string line; std::getline(interrupts, line);) ++count;
    ::kill(-child, SIGKILL);
    write_report(dir, "interrupts: " + std::to_string(count) + (settled ? "" : " (no new watchdog)") + "\n");
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A stop that the watchdog has answered is never sent again, however its end is found: by a
// message that meets its closed socket while the answer waits unread, or by the socket itself,
// which reports the end of a watchdog that died with messages unread ahead of the answer queued
// behind it (a second SIGINT makes terraform leave at once without writing its state).
TEST(ChildWatchdog, AnAnsweredStopIsNeverSentAgain) {
    constexpr int rounds = 10;
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the end reported by the socket ahead of the answer" : "a message meets the closed socket");
        int once = 0;
        std::string others;
        for (int round = 0; round < rounds; ++round) {
            qv_test::TempDir dir;
            if (reset) std::ofstream(dir.path / "reset") << "";
            const pid_t installer = start_helper("ChildWatchdog.DISABLED_AnsweredStopSide", dir.path, "report.txt");
            ASSERT_GT(installer, 0);
            const std::string report = qv_test::read_text(dir.path / "report.txt");
            if (report == "interrupts: 1\n") ++once;
            else others += "round " + std::to_string(round) + ": " + report;
            ::kill(installer, SIGKILL);
            ::waitpid(installer, nullptr, 0);
        }
        EXPECT_EQ("SIGINT once in " + std::to_string(once) + " of " + std::to_string(rounds) + "\n" + others,
                  "SIGINT once in 10 of 10\n");
    }
}

// The installer's side of the test below: a child and a socket folder, listed with the watchdog
// it names (with `dir`/inside, the next watchdog started is killed inside its hand-over); once
// its log tells that the watchdog has ended and a new one holds the whole account (or 20 s have
// passed), it writes what it saw, and waits to be killed.
TEST(ChildWatchdog, DISABLED_ReplacementSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AKilledWatchdogIsReplacedWithTheWholeAccount";
    const fs::path dir(base);
    if (fs::exists(dir / "no-pidfd")) util::child_watchdog::start_without_pidfd_for_tests();
    qv_test::LogCapture logs;
    start_stoppable_child(dir);
    fs::create_directory(dir / "agent");
    std::ofstream(dir / "agent" / "agent.sock") << "";
    util::child_watchdog::remove_with_folder_at_exit(dir / "agent" / "agent.sock");
    if (fs::exists(dir / "inside")) util::child_watchdog::kill_inside_hand_overs_for_tests(1);
    const pid_t first = util::child_watchdog::watchdog_pid();
    const std::string stat = qv_test::read_text("/proc/" + std::to_string(first) + "/stat");
    int parent = 0;
    if (const auto close = stat.rfind(')'); close != std::string::npos)
        (void)std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent);
    std::ofstream(dir / "watchdog.tmp") << first;
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
    ASSERT_TRUE(wait_until([&] { return !logs.matching("has ended").empty(); }, std::chrono::seconds(300)));
    const bool holds = replaced({first});
    write_report(dir, "watchdog's parent: " + std::string(parent == ::getpid() ? "the installer" : "another") +
                          "\nreplacement holding the account: " + std::string(holds ? "yes" : "no") + "\n" +
                          watchdog_warnings(logs, first));
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A watchdog killed while the installer runs is noticed at once, without any new child, said in
// the log once, and replaced by one that knows every group and file: when the installer is
// killed next, its child is stopped with its own signal and the socket folder goes. A
// replacement that dies inside its own hand-over (its death found by the hand-over's send) is
// replaced in turn, at the back-off's time and without any message of the installer's. Where the
// kernel gives no pidfd, the watchdog stays the installer's child, so that its id cannot be given
// to another process before the installer has reaped it.
TEST(ChildWatchdog, AKilledWatchdogIsReplacedWithTheWholeAccount) {
    const std::string target = "warning installer_commons::util::child_watchdog: ";
    const std::string ended = target + "the child watchdog (process N) has ended; starting a new one\n";
    const struct {
        const char* name;
        const char* flag;
        const char* parent;
        bool inside;
    } rows[] = {{"the replacement lives", "", "another", false},
                {"without a pidfd, its replacement killed inside the hand-over", "no-pidfd", "the installer", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool inside = row.inside;
        qv_test::TempDir dir;
        if (row.flag[0] != '\0') std::ofstream(dir.path / row.flag) << "";
        if (inside) std::ofstream(dir.path / "inside") << "";
        const pid_t installer = start_helper("ChildWatchdog.DISABLED_ReplacementSide", dir.path, "watchdog.pid");
        ASSERT_GT(installer, 0);
        const pid_t watchdog = pid_in(dir.path / "watchdog.pid");
        ASSERT_GT(watchdog, 0);
        ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
        const bool noticed = wait_until([&] { return fs::exists(dir.path / "report.txt"); }, std::chrono::seconds(60));
        EXPECT_TRUE(noticed) << "the installer did not notice that its watchdog had ended";
        if (noticed) {
            EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
                      "watchdog's parent: " + std::string(row.parent) + "\nreplacement holding the account: yes\n" +
                          ended +
                          (inside ? target + "the child watchdog keeps ending soon after its start; child programs are "
                                             "not watched until one stays (the next start in 1 s, then after longer "
                                             "waits)\n"
                                  : ""));
        }
        expect_child_stopped_after_the_installer_is_killed(installer, dir.path);
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dir.path / "agent"); }, std::chrono::seconds(20)));
    }
}

// The installer's side of the test below, run by the next one in a user, mount and process
// namespace of its own whose vm.memfd_noexec the test has set and where some of the folders a
// program file can be written to are mounted noexec: the watchdog is started, where it runs from
// (its program file as the kernel names it) and what the log said go to report.txt, with the
// same after five children; then a child that stays, and it waits to be killed.
TEST(ChildWatchdog, DISABLED_NoExecInstallerSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.StartsWhereTheKernelExecutesNoMemoryFile";
    const fs::path dir(base);
    const fs::path places = dir.parent_path();
    qv_test::LogCapture logs;
    const pid_t watchdog = util::child_watchdog::watchdog_pid();
    std::string report = "watchdog: " + std::string(watchdog > 0 && !process_gone(watchdog) ? "running" : "none") + "\n";
    std::error_code ignored;
    const std::string program = fs::read_symlink("/proc/" + std::to_string(watchdog) + "/exe", ignored).string();
    std::string from = program;
    if (program.starts_with("/memfd:quorvane-installer-watchdog")) from = "in memory";
    for (const auto& [folder, name] : {std::pair{"tmp", "temporary"}, {"run", "runtime"}, {"home", "home"}}) {
        const std::string in_folder = (places / folder).string() + "/";
        // A file that never had a name: the kernel names it by its inode.
        if (program.starts_with(in_folder) && program.ends_with(" (deleted)") &&
            program.find('/', in_folder.size()) == std::string::npos)
            from = std::string("a removed file of the ") + name + " folder";
    }
    report += "program: " + from + "\n";
    std::size_t left = 0;
    for (const char* folder : {"tmp", "run", "home"})
        left += static_cast<std::size_t>(std::distance(fs::directory_iterator(places / folder), fs::directory_iterator()));
    report += "files left: " + std::to_string(left) + "\n";
    for (int i = 0; i < 5; ++i) (void)util::run_child({"/bin/sh", {"-c", "exit 0"}});
    for (std::string line : logs.matching("child watchdog")) {
        if (line.starts_with("debug ")) continue;
        for (auto at = line.find(places.string()); at != std::string::npos; at = line.find(places.string()))
            line.replace(at, places.string().size(), "D");
        report += line + "\n";
    }
    start_stoppable_child(dir);
    write_report(dir, report);
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// Inside the namespace of the test below: the host of the installer's side above, which it kills
// once that has reported; whether the child then ended is added to the report.
TEST(ChildWatchdog, DISABLED_NoExecSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.StartsWhereTheKernelExecutesNoMemoryFile";
    const fs::path dir(base);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    fs::create_directory(dir / "installer");
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_NoExecInstallerSide", dir / "installer", "report.txt");
    ASSERT_GT(installer, 0);
    std::string report = qv_test::read_text(dir / "installer" / "report.txt");
    const pid_t child = pid_in(dir / "installer" / "child.pid");
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    // With no watchdog, nothing is to end it: it is not waited for.
    const bool watched = report.starts_with("watchdog: running\n");
    const bool ended = watched && wait_until([&] { return process_gone(child); }, std::chrono::seconds(20));
    report += "child after the installer's kill: " + std::string(ended ? "ended" : "running") + "\n";
    if (!ended) ::kill(child, SIGKILL);
    write_report(dir, report);
}

// Where the kernel executes no memory file unless it is made with MFD_EXEC (vm.memfd_noexec 1),
// or none at all (2), the watchdog still starts: from memory, or from a file on disk of which
// nothing is left once it runs, in the first of the temporary, runtime and home folders whose
// file is executed (a hardened host mounts its temporary folder noexec too). Where none is, the
// log says so once, naming why for each place. The setting belongs to a process namespace, and
// a mount to a mount namespace, which an unprivileged user can make with its own user namespace.
TEST(ChildWatchdog, StartsWhereTheKernelExecutesNoMemoryFile) {
    qv_test::TempDir probe_dir;
    const auto refusal = namespaces_refused(
        {"echo 2 > /proc/sys/vm/memfd_noexec && mount -t tmpfs -o noexec none \"$0\"", probe_dir.path.string()});
    if (refusal)
        GTEST_SKIP() << "no user, mount and process namespace with its own vm.memfd_noexec and mounts can be made here: "
                     << *refusal;
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string memory_refused =
        "not in memory: the kernel allows no executable memory file (vm.memfd_noexec): Permission denied";
    const std::string not_in_tmp = "not in the temporary folder D/tmp: its file system is mounted noexec";
    const std::string target = "installer_commons::util::child_watchdog: ";
    const struct {
        int memfd_noexec;
        const char* noexec_folders;
        std::string report;
    } rows[] = {
        {1, "", "watchdog: running\nprogram: in memory\nfiles left: 0\nchild after the installer's kill: ended\n"},
        {2, "", "watchdog: running\nprogram: a removed file of the temporary folder\nfiles left: 0\ninfo " + target +
                    "the child watchdog runs from a file in the temporary folder D/tmp (" + memory_refused +
                    ")\nchild after the installer's kill: ended\n"},
        {2, "tmp", "watchdog: running\nprogram: a removed file of the runtime folder\nfiles left: 0\ninfo " + target +
                       "the child watchdog runs from a file in the runtime folder D/run (" + memory_refused + "; " +
                       not_in_tmp + ")\nchild after the installer's kill: ended\n"},
        {2, "tmp run home",
         "watchdog: none\nprogram: \nfiles left: 0\nwarning " + target +
             "cannot start the child watchdog: it can run from no place (" + memory_refused + "; " + not_in_tmp +
             "; not in the runtime folder D/run: its file system is mounted noexec; not in the home folder D/home: its "
             "file system is mounted noexec); child programs may outlive the installer\n"
             "child after the installer's kill: running\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.memfd_noexec) + " " + row.noexec_folders);
        qv_test::TempDir dir;
        for (const char* folder : {"tmp", "run", "home"}) fs::create_directory(dir.path / folder);
        auto args = namespace_args;
        args.push_back("/bin/sh");
        args.push_back("-c");
        args.push_back("echo " + std::to_string(row.memfd_noexec) +
                       " > /proc/sys/vm/memfd_noexec && for folder in $2; do mount -t tmpfs -o noexec,mode=0700 none "
                       "\"$1/$folder\" || exit; done && exec \"$0\" --gtest_filter=ChildWatchdog.DISABLED_NoExecSide "
                       "--gtest_also_run_disabled_tests");
        args.push_back(program);
        args.push_back(dir.path.string());
        args.push_back(row.noexec_folders);
        util::ChildCommand command{unshare_program, args};
        command.env = {{dir_variable, dir.path.string()}};
        command.time_limit = std::chrono::minutes(3);
        auto run = util::run_child(command);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), row.report) << run->stdout_bytes << run->stderr_bytes;
    }
}

// The installer's side of the test below: a child, then messages to the watchdog whose sends
// fail with the error (as many times, or for as many milliseconds) that `dir`/fault names: a
// second child that stays, and one that ends at once. What became of the watchdog goes to
// report.txt, once a watchdog holds the whole account (or 20 s have passed), and it waits to be
// killed.
TEST(ChildWatchdog, DISABLED_FailedSendSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AFailedSendNeverStopsTheRun";
    const fs::path dir(base);
    int error = 0, count = 0, span_ms = 0, unreplaceable = 0;
    std::istringstream(qv_test::read_text(dir / "fault")) >> error >> count >> span_ms >> unreplaceable;
    start_stoppable_child(dir);
    const pid_t first = util::child_watchdog::watchdog_pid();
    qv_test::LogCapture logs;
    if (unreplaceable != 0) util::child_watchdog::kill_inside_hand_overs_for_tests(1000);
    if (span_ms > 0) util::child_watchdog::fail_sends_for_tests(error, std::chrono::milliseconds(span_ms));
    else util::child_watchdog::fail_sends_for_tests(error, count);
    start_stoppable_child(dir, "second");
    const auto began = std::chrono::steady_clock::now();
    auto run = util::run_child({"/bin/sh", {"-c", "exit 0"}});
    // Its reap waits for the watchdog to take its un-listing, or for the limit of that wait.
    const bool soon = std::chrono::steady_clock::now() - began < std::chrono::seconds(8);
    std::string report = "short child: " + std::string(run && run->success() ? "ran" : "failed") +
                         (soon ? "" : ", reaped after 8 s or more") + "\n";
    // Every replacement dies: once two have, the first one is looked at.
    const bool held = unreplaceable == 0 ? replaced({})
                                         : !wait_until([&] { return !logs.matching("keeps ending").empty(); },
                                                       std::chrono::seconds(20));
    const pid_t now = util::child_watchdog::watchdog_up_to_date_for_tests();
    if (!held) {
        report += "watchdog: none\nfirst watchdog: " + std::string(process_gone(first) ? "ended" : "running") + "\n";
    } else if (now == first) {
        report += "watchdog: the same\n";
    } else {
        report += "watchdog: replaced\n";
        // Whatever the first one does at its end has been done once it has gone.
        report += "first watchdog: " +
                  std::string(wait_until([&] { return process_gone(first); }, std::chrono::seconds(20)) ? "ended"
                                                                                                        : "running") +
                  "\n";
    }
    const std::string warnings = watchdog_warnings(logs, first);
    write_report(dir, report + warnings);
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A message to the watchdog that cannot be sent for a reason other than the watchdog's end does
// not end the run. This process's own lack of buffers keeps the same watchdog and sends it what
// it missed later; when it lasts so long that a child's reap has waited 5 s for the watchdog to
// take its un-listing, that watchdog is ended (with one warning) and the reap goes on, and a new
// one is handed the whole account once sends go out again. After any other failure the watchdog is ended (with SIGKILL: it
// does none of its clean-up) once a new one holds the whole account; when the new one's hand-over
// fails too, another is started at the back-off's time. The children run on, and are stopped
// when the installer is killed; while no new watchdog holds the account, by the first one, which
// is told every change meanwhile.
TEST(ChildWatchdog, AFailedSendNeverStopsTheRun) {
    const std::string target = "warning installer_commons::util::child_watchdog: ";
    const std::string failed = target + "a message to the child watchdog (process N) failed (Invalid argument); it "
                                        "is ended and a new one started\n";
    const std::string keeps_ending = target +
                                     "the child watchdog keeps ending soon after its start; child programs are not "
                                     "watched until one stays (the next start in 1 s, then after longer waits)\n";
    const struct {
        const char* name;
        int error;
        int count;
        int span_ms;
        bool unreplaceable;
        std::string report;
    } rows[] = {
        {"no buffer space once", ENOBUFS, 1, 0, false, "short child: ran\nwatchdog: the same\n"},
        // Longer than a full send buffer is waited for.
        {"no buffer space for 2.5 s", ENOBUFS, 0, 2500, false, "short child: ran\nwatchdog: the same\n"},
        {"no buffer space for longer than a reap waits", ENOBUFS, 0, 10'000, false,
         "short child: ran\nwatchdog: replaced\nfirst watchdog: ended\n" + target +
             "nothing could be sent to the child watchdog (process N) for 5 s for want of memory (No buffer space "
             "available); it is ended and a new one started\n"},
        {"another error", EINVAL, 1, 0, false,
         "short child: ran\nwatchdog: replaced\nfirst watchdog: ended\n" + failed},
        {"another error, in the replacement's hand-over too", EINVAL, 2, 0, false,
         "short child: ran\nwatchdog: replaced\nfirst watchdog: ended\n" + failed + keeps_ending},
        {"another error, and every replacement dies in its hand-over", EINVAL, 1, 0, true,
         "short child: ran\nwatchdog: none\nfirst watchdog: running\n" + failed + keeps_ending},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qv_test::TempDir dir;
        std::ofstream(dir.path / "fault") << row.error << " " << row.count << " " << row.span_ms << " "
                                          << row.unreplaceable;
        const pid_t installer = start_helper("ChildWatchdog.DISABLED_FailedSendSide", dir.path, "report.txt");
        ASSERT_GT(installer, 0);
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), row.report);
        // Without a replacement, the first watchdog, lost but connected, is told of the second
        // child's group too.
        expect_child_stopped_after_the_installer_is_killed(installer, dir.path, {"child", "second"});
    }
}

// The installer's side of the test below, in a process namespace of its own (small ids, soon given
// out again): a child that stays ("kept"), then a child C1; with `dir`/fault, a message fails to
// be sent (the watchdog is lost but stays connected) and every replacement dies inside its
// hand-over. Then a child listed after that ("after"), and C1 ends as a finished child does
// (un-listed, reaped). Its id and the first watchdog's go to ids.txt; it waits to be killed.
TEST(ChildWatchdog, DISABLED_StaleAccountSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AGroupUnlistedIsNeverSignalled";
    const fs::path dir(base);
    start_stoppable_child(dir, "kept");
    const pid_t first = util::child_watchdog::watchdog_pid();
    std::thread c1([dir] {
        (void)util::run_child({"/bin/sh",
                               {"-c", "echo $$ > \"$0/c1.tmp\"; mv \"$0/c1.tmp\" \"$0/c1.pid\"; "
                                      "while [ ! -e \"$0/finish\" ]; do sleep 0.05; done",
                                dir.string()}});
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "c1.pid"); }, std::chrono::seconds(60)));
    if (fs::exists(dir / "stopped")) {
        // Short children until the stopped watchdog's socket is full and messages wait for it
        // (or it has been given up).
        ASSERT_EQ(::kill(first, SIGSTOP), 0);
        for (int i = 0; i < 400 && util::child_watchdog::queued_at_current_for_tests() == 0 &&
                        util::child_watchdog::current_watchdog_for_tests() == first;
             ++i)
            (void)util::run_child({"/bin/sh", {"-c", "exit 0"}});
        std::ofstream(dir / "finish") << "";
        c1.join();
        // A watchdog that took the first one's place is to hold the account before the kill.
        if (util::child_watchdog::current_watchdog_for_tests() != first)
            (void)wait_until([] { return util::child_watchdog::watchdog_up_to_date_for_tests() > 0; },
                             std::chrono::seconds(20));
        write_report(dir, std::to_string(pid_in(dir / "c1.pid")) + " " + std::to_string(first));
        fs::rename(dir / "report.txt", dir / "ids.txt");
        ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
    }
    if (fs::exists(dir / "fault")) {
        util::child_watchdog::kill_inside_hand_overs_for_tests(1000);
        util::child_watchdog::fail_sends_for_tests(EINVAL, 1);
        std::ofstream(dir / "listed") << "";
        util::child_watchdog::remove_file_at_exit(dir / "listed");
    }
    start_stoppable_child(dir, "after");
    std::ofstream(dir / "finish") << "";
    c1.join();
    write_report(dir, std::to_string(pid_in(dir / "c1.pid")) + " " + std::to_string(first));
    fs::rename(dir / "report.txt", dir / "ids.txt");
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// Makes a process of a session of its own (so its own group) with the id `wanted`, as root of a
// process namespace may (clone3's set_tid): it sleeps until it is killed. Its id, or -1.
static pid_t process_with_id(pid_t wanted) {
    struct {
        std::uint64_t flags = 0, pidfd = 0, child_tid = 0, parent_tid = 0, exit_signal = SIGCHLD, stack = 0,
                      stack_size = 0, tls = 0, set_tid = 0, set_tid_size = 1, cgroup = 0;
    } args;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    const long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
        // Only system calls here: this process has threads.
        ::syscall(SYS_setsid);
        const char* argv[] = {"sleep", "600", nullptr};
        const char* envp[] = {nullptr};
        ::syscall(SYS_execve, "/bin/sleep", argv, envp);
        ::syscall(SYS_exit_group, 127);
    }
    return static_cast<pid_t>(made);
}

// Inside the namespace of the test below (its first process): the host of the installer's side
// above. Once C1 is reaped, a process of another session of its own (its own group) is made
// with C1's id; then the installer is killed, and once the first watchdog has ended, what became
// of each goes to report.txt.
TEST(ChildWatchdog, DISABLED_StaleAccountHostSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AGroupUnlistedIsNeverSignalled";
    const fs::path dir(base);
    fs::create_directory(dir / "installer");
    for (const char* mode : {"fault", "stopped"})
        if (fs::exists(dir / mode)) std::ofstream(dir / "installer" / mode) << "";
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_StaleAccountSide", dir / "installer", "ids.txt");
    ASSERT_GT(installer, 0);
    pid_t c1 = 0, first = 0;
    std::istringstream(qv_test::read_text(dir / "installer" / "ids.txt")) >> c1 >> first;
    ASSERT_GT(c1, 0);
    const pid_t impostor = process_with_id(c1);
    ASSERT_EQ(impostor, c1) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return qv_test::read_text("/proc/" + std::to_string(c1) + "/comm") == "sleep\n"; },
                           std::chrono::seconds(60)));
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    // A watchdog left stopped goes on (this process, the namespace's first, is its parent now and
    // reaps nothing but what it names: the id is still the watchdog's).
    ::kill(first, SIGCONT);
    std::string report;
    const bool ended = wait_until([&] { return process_gone(first); }, std::chrono::seconds(60));
    report += "first watchdog: " + std::string(ended ? "ended" : "running") + "\n";
    int status = 0;
    const pid_t reaped = ::waitpid(c1, &status, WNOHANG);
    report += "process with C1's id: " +
              (reaped == 0 ? std::string("running")
                           : "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)) +
              "\n";
    for (const char* name : {"kept", "after"}) {
        if (!fs::exists(child_file(dir / "installer", name, "pid"))) continue;
        const pid_t child = pid_in(child_file(dir / "installer", name, "pid"));
        const bool gone = wait_until([&] { return process_gone(child); }, std::chrono::seconds(20));
        report += std::string(name) + ": " +
                  (gone && qv_test::read_text(child_file(dir / "installer", name, "stopped")) == "stopped\n" ? "stopped"
                                                                                                             : "running") +
                  "\n";
    }
    write_report(dir, report);
}

// Runs the host side `host` (a test's name) in a user and process namespace of its own, with
// `dir` as its folder (what it finds goes to report.txt there).
static std::expected<util::ChildOutput, util::ChildError> run_namespace_host(const fs::path& dir,
                                                                              const std::string& host) {
    auto args = namespace_args;
    for (const std::string& a : {std::string("/bin/sh"), std::string("-c"),
                                "exec \"$0\" --gtest_filter=" + host + " --gtest_also_run_disabled_tests"})
        args.push_back(a);
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    util::ChildCommand command{unshare_program, args};
    command.env = {{dir_variable, dir.string()}};
    command.time_limit = std::chrono::minutes(3);
    return util::run_child(command);
}

static std::expected<util::ChildOutput, util::ChildError> run_stale_account_host(const fs::path& dir) {
    return run_namespace_host(dir, "ChildWatchdog.DISABLED_StaleAccountHostSide");
}

// A watchdog lost while it stays connected (a failed send, and no replacement holding the account
// because each dies in its hand-over) is the one that acts when the installer ends: it is told of
// every change to the account meanwhile, so it never signals a group the installer has let go
// of, whose id another process may have by then, and it watches a group listed after its loss.
TEST(ChildWatchdog, AGroupUnlistedIsNeverSignalled) {
    const auto refusal = namespaces_refused({"echo $$ > /dev/null"});
    if (refusal) GTEST_SKIP() << "no user and process namespace of its own can be made here: " << *refusal;
    for (const bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "the watchdog lost, every replacement dying" : "the same watchdog");
        qv_test::TempDir dir;
        if (fault) std::ofstream(dir.path / "fault") << "";
        auto run = run_stale_account_host(dir.path);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
                  "first watchdog: ended\nprocess with C1's id: running\nkept: stopped\nafter: stopped\n")
            << run->stdout_bytes << run->stderr_bytes;
    }
}

// The current watchdog, stopped (SIGSTOP) with its socket full, cannot take the un-listing of a
// child that ends: the child is not reaped (its id stays its own) until every watchdog that may
// act has taken it, and one that cannot is ended first. A process given the child's id after its
// reaping is not signalled when the installer is killed and the stopped watchdog goes on.
TEST(ChildWatchdog, AGroupUnlistedWhileTheWatchdogIsStoppedIsNeverSignalled) {
    const auto refusal = namespaces_refused({"echo $$ > /dev/null"});
    if (refusal) GTEST_SKIP() << "no user and process namespace of its own can be made here: " << *refusal;
    qv_test::TempDir dir;
    std::ofstream(dir.path / "stopped") << "";
    auto run = run_stale_account_host(dir.path);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
              "first watchdog: ended\nprocess with C1's id: running\nkept: stopped\n")
        << run->stdout_bytes << run->stderr_bytes;
}

// The installer's side of the test below, in a process namespace of its own: a child alone in its
// group (it ends on SIGTERM, with a grace of 2 s), listed with the watchdog; their ids go to
// ids.txt once the watchdog holds the whole account, and it waits to be killed.
TEST(ChildWatchdog, DISABLED_LeaderAloneSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AGroupThatEndsWithItsLeaderIsSeenGoneAtOnce";
    const fs::path dir(base);
    std::thread([dir] {
        util::ChildCommand command{"/bin/sh",
                                   {"-c", "echo $$ > \"$0/leader.tmp\"; mv \"$0/leader.tmp\" \"$0/leader.pid\"; exec sleep 600",
                                    dir.string()}};
        command.stop_grace = std::chrono::seconds(2);
        (void)util::run_child(command);
    }).detach();
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "leader.pid"); }, std::chrono::seconds(60)));
    const pid_t leader = pid_in(dir / "leader.pid");
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::listed_for_tests(leader); }, std::chrono::seconds(60)));
    const pid_t watchdog = util::child_watchdog::watchdog_pid();
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::watchdog_up_to_date_for_tests() == watchdog; },
                           std::chrono::seconds(60)));
    write_report(dir, std::to_string(leader) + " " + std::to_string(watchdog));
    fs::rename(dir / "report.txt", dir / "ids.txt");
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// Inside the namespace of the test below (its first process, which reaps its orphans): ten
// rounds of the installer's side above. The installer is killed; its watchdog stops the child,
// which ends on its SIGTERM; this process reaps it a moment after its end (once the watchdog has
// woken to it), and at once makes a process of another session with its id. How many of those
// were still running once their round's watchdog had ended goes to report.txt.
TEST(ChildWatchdog, DISABLED_LeaderAloneHostSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AGroupThatEndsWithItsLeaderIsSeenGoneAtOnce";
    const fs::path dir(base);
    constexpr int rounds = 10;
    int survived = 0;
    std::string failures;
    for (int round = 0; round < rounds; ++round) {
        const fs::path side = dir / ("installer-" + std::to_string(round));
        fs::create_directory(side);
        const pid_t installer = start_helper("ChildWatchdog.DISABLED_LeaderAloneSide", side, "ids.txt");
        ASSERT_GT(installer, 0);
        pid_t leader = 0, watchdog = 0;
        std::istringstream(qv_test::read_text(side / "ids.txt")) >> leader >> watchdog;
        ASSERT_GT(leader, 0);
        const int leader_fd = static_cast<int>(::syscall(SYS_pidfd_open, leader, 0));
        ASSERT_GE(leader_fd, 0) << std::strerror(errno);
        ::kill(installer, SIGKILL);
        ::waitpid(installer, nullptr, 0);
        // The leader's end (its SIGTERM from the watchdog), as its parent now sees it.
        pollfd ended{leader_fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 60'000), 1);
        ::close(leader_fd);
        ASSERT_TRUE(wait_until(
            [&] {
                siginfo_t info{};
                return ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == leader;
            },
            std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
        const pid_t impostor = process_with_id(leader);
        ASSERT_EQ(impostor, leader) << std::strerror(errno);
        const bool watchdog_ended = wait_until([&] { return process_gone(watchdog); }, std::chrono::seconds(60));
        (void)::waitpid(watchdog, nullptr, WNOHANG);
        int status = 0;
        const pid_t reaped = ::waitpid(impostor, &status, WNOHANG);
        if (watchdog_ended && reaped == 0) ++survived;
        else
            failures += "round " + std::to_string(round) + ": " +
                        (watchdog_ended ? "the process with the leader's id ended by signal " +
                                              std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                        : std::string("the watchdog runs on")) +
                        "\n";
        if (reaped == 0) {
            ::kill(impostor, SIGKILL);
            ::waitpid(impostor, nullptr, 0);
        }
    }
    write_report(dir, "the process with the leader's id survived " + std::to_string(survived) + " of " +
                          std::to_string(rounds) + "\n" + failures);
}

// A group whose leader is alone in it is seen gone as soon as the leader ends, though its reaper
// has not reaped it yet (its zombie is still of the group): a process of another session given
// the leader's id right after the reap is never signalled (the watchdog does not wait for the
// group's end until the grace has passed, and then kill the id's new owner).
TEST(ChildWatchdog, AGroupThatEndsWithItsLeaderIsSeenGoneAtOnce) {
    const auto refusal = namespaces_refused({"echo $$ > /dev/null"});
    if (refusal) GTEST_SKIP() << "no user and process namespace of its own can be made here: " << *refusal;
    qv_test::TempDir dir;
    auto run = run_namespace_host(dir.path, "ChildWatchdog.DISABLED_LeaderAloneHostSide");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), "the process with the leader's id survived 10 of 10\n")
        << run->stdout_bytes << run->stderr_bytes;
}

// The installer's side of the test below: a child, then the watchdog is stopped (SIGSTOP), then
// 120 children are run, more than its socket queues messages for. What happened goes to
// report.txt once a new watchdog holds the whole account (or 20 s have passed), and it waits to
// be killed.
TEST(ChildWatchdog, DISABLED_StoppedWatchdogSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AStoppedWatchdogDoesNotHoldUpChildStarts";
    const fs::path dir(base);
    qv_test::LogCapture logs;
    start_stoppable_child(dir);
    const pid_t first = util::child_watchdog::watchdog_pid();
    std::ofstream(dir / "watchdog.tmp") << first;
    fs::rename(dir / "watchdog.tmp", dir / "watchdog.pid");
    // Stopped once it has answered its hand-over (a busy machine may not have run it yet).
    ASSERT_TRUE(wait_until([&] { return util::child_watchdog::watchdog_up_to_date_for_tests() == first; },
                           std::chrono::seconds(60)));
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    int ran = 0;
    for (int i = 0; i < 120; ++i) {
        auto run = util::run_child({"/bin/sh", {"-c", "exit 0"}});
        if (run && run->success()) ++ran;
    }
    std::string report = "children: " + std::to_string(ran) + " ran\n";
    const bool another = replaced({first});
    report += "stopped watchdog: " +
              std::string(wait_until([&] { return process_gone(first); }, std::chrono::seconds(20)) ? "ended"
                                                                                                    : "running") +
              "\n";
    report += "watchdog: " + std::string(another ? "another" : "none") + "\n";
    write_report(dir, report + watchdog_warnings(logs, first));
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A watchdog that takes no messages (stopped, or stuck) never blocks the installer: child starts
// go on, and once its send buffer has stayed full for a short while it is ended and replaced, and
// the new one watches the children.
TEST(ChildWatchdog, AStoppedWatchdogDoesNotHoldUpChildStarts) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_StoppedWatchdogSide", dir.path, "watchdog.pid");
    ASSERT_GT(installer, 0);
    const bool reported = wait_until([&] { return fs::exists(dir.path / "report.txt"); }, std::chrono::seconds(90));
    if (!reported) {
        // Let the stopped watchdog go and end with the installer.
        ::kill(pid_in(dir.path / "watchdog.pid"), SIGCONT);
        ::kill(installer, SIGKILL);
        ::waitpid(installer, nullptr, 0);
    }
    ASSERT_TRUE(reported) << "the child starts hung behind the stopped watchdog";
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
              "children: 120 ran\nstopped watchdog: ended\nwatchdog: another\n"
              "warning installer_commons::util::child_watchdog: the child watchdog (process N) has left its send "
              "buffer full for 2 s; it is ended and a new one started\n");
    expect_child_stopped_after_the_installer_is_killed(installer, dir.path);
}

// The watchdogs of this process (its subreaper) that run: its children once their first process
// has left (not that one, the leader of their session), named as the program names itself.
std::vector<pid_t> running_watchdogs() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string stat = qv_test::read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        int parent = 0, group = 0, session = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) continue;
        if (stat.substr(open + 1, close - open - 1) == "quorvane-instal" && parent == ::getpid() && session != pid &&
            state != 'Z')
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// The installer's side of the test below (the subreaper of its watchdogs): a child, and once its
// watchdog has stayed up, the next two watchdogs started are stopped inside their hand-over for
// as many milliseconds as `dir`/stall says; the watchdog is killed. Once a watchdog holds the
// whole account (or 30 s have passed), which one it is, the watchdogs left running and the
// warnings go to report.txt, and it waits to be killed.
TEST(ChildWatchdog, DISABLED_SlowReplacementSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.ASlowReplacementIsKeptOnceItAnswers";
    const fs::path dir(base);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    int stall_ms = 0;
    std::istringstream(qv_test::read_text(dir / "stall")) >> stall_ms;
    installer_commons::log::set_filter("info,installer_commons::util::child_watchdog=debug");
    qv_test::LogCapture logs;
    start_stoppable_child(dir);
    const pid_t first = util::child_watchdog::watchdog_pid();
    ASSERT_GT(first, 0);
    // Past the time after which an end is not counted as a watchdog that keeps ending.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    util::child_watchdog::stop_inside_hand_overs_for_tests(2, std::chrono::milliseconds(stall_ms));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ::waitpid(first, nullptr, 0);
    const bool held = wait_until(
        [&] {
            const pid_t now = util::child_watchdog::watchdog_up_to_date_for_tests();
            return now > 0 && now != first;
        },
        std::chrono::seconds(30));
    const pid_t holder = util::child_watchdog::watchdog_up_to_date_for_tests();
    std::vector<pid_t> started;
    for (const auto& line : logs.matching("child watchdog started as process "))
        started.push_back(static_cast<pid_t>(std::atoi(line.c_str() + line.rfind(' ') + 1)));
    const auto at = std::find(started.begin(), started.end(), holder);
    std::string report = "holding the account: " +
                         (!held || at == started.end() ? std::string("none")
                                                       : "replacement " + std::to_string(at - started.begin())) +
                         "\nwatchdogs running: " + std::to_string(running_watchdogs().size()) + "\n";
    if (stall_ms > 30'000) {
        for (auto line : logs.matching("child watchdog")) {
            if (!line.starts_with("warning ")) continue;
            for (const pid_t pid : started) {
                const std::string text = "(process " + std::to_string(pid) + ")";
                if (const auto named = line.find(text); named != std::string::npos)
                    line.replace(named, text.size(), "(process N)");
            }
            report += line + "\n";
        }
    }
    write_report(dir, report);
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A replacement that stalls inside its hand-over (stopped, as under memory pressure or a throttled
// group) is counted as lost after 2 s and another one is started; when it answers after all while
// no newer watchdog holds the account, its answer is the confirmation: it is kept, and the newer
// one, still in its hand-over, is ended. One that never answers is logged as such, not as a
// watchdog that keeps ending.
TEST(ChildWatchdog, ASlowReplacementIsKeptOnceItAnswers) {
    const std::string target = "warning installer_commons::util::child_watchdog: ";
    const std::string ended = target + "the child watchdog (process N) has ended; starting a new one\n";
    const struct {
        const char* name;
        int stall_ms;
        std::string report;
    } rows[] = {
        {"stopped for 2.5 s", 2500, "holding the account: replacement 1\nwatchdogs running: 1\n"},
        {"stopped for longer than the test", 120'000,
         "holding the account: replacement 3\nwatchdogs running: 1\n" + ended + target +
             "the child watchdog (process N) has not answered its hand-over in 2 s; it is ended and a new one "
             "started\n" +
             target +
             "new child watchdogs keep stalling in their hand-over; child programs are not watched until one stays "
             "(the next start in 1 s, then after longer waits)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qv_test::TempDir dir;
        std::ofstream(dir.path / "stall") << row.stall_ms;
        const pid_t installer = start_helper("ChildWatchdog.DISABLED_SlowReplacementSide", dir.path, "report.txt");
        ASSERT_GT(installer, 0);
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), row.report);
        expect_child_stopped_after_the_installer_is_killed(installer, dir.path);
    }
}

// The installer's side of the test below: a child, then the next start runs a program that
// stops itself (SIGSTOP) where the watchdog's first process would fork, and the watchdog is
// killed. Once a new watchdog holds the whole account (or 60 s have passed), what became of the
// stopped first process goes to report.txt, and it waits to be killed.
TEST(ChildWatchdog, DISABLED_StoppedFirstProcessSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AStoppedFirstProcessDoesNotHoldUpTheKeeper";
    const fs::path dir(base);
    start_stoppable_child(dir);
    const pid_t first = util::child_watchdog::watchdog_pid();
    ASSERT_GT(first, 0);
    const fs::path script = dir / "stops-itself";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (dir / "first.tmp").string() << "'\nmv '"
                          << (dir / "first.tmp").string() << "' '" << (dir / "first.pid").string()
                          << "'\nkill -STOP $$\n";
    fs::permissions(script, fs::perms::owner_all);
    util::child_watchdog::run_instead_for_tests(script, 1);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const bool held = replaced({first});
    std::string report = "watchdog: " + std::string(held ? "another" : "none") + "\n";
    const bool stopped = fs::exists(dir / "first.pid");
    report += "stopped first process: " +
              std::string(!stopped ? "never ran"
                          : wait_until([&] { return process_gone(pid_in(dir / "first.pid")); }, std::chrono::seconds(20))
                              ? "ended"
                              : "running") +
              "\n";
    write_report(dir, report);
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A watchdog start whose first process stops before it answers (stopped by someone, or frozen
// with its group) is given up after a while, as one that never answers: the keeper goes on, the
// stopped process is ended, and a new start watches the children.
TEST(ChildWatchdog, AStoppedFirstProcessDoesNotHoldUpTheKeeper) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_StoppedFirstProcessSide", dir.path, "child.pid");
    ASSERT_GT(installer, 0);
    const bool reported = wait_until([&] { return fs::exists(dir.path / "report.txt"); }, std::chrono::seconds(90));
    if (!reported && fs::exists(dir.path / "first.pid")) ::kill(pid_in(dir.path / "first.pid"), SIGKILL);
    EXPECT_TRUE(reported) << "the keeper hung behind the stopped first process";
    if (reported) {
        EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), "watchdog: another\nstopped first process: ended\n");
    }
    expect_child_stopped_after_the_installer_is_killed(installer, dir.path);
}

// The installer's side of the test below: a child, then the next start's first process is held
// before its exec (in the open of a FIFO nobody writes to, where posix_spawn waits for it), and the
// watchdog is killed. Once a new watchdog holds the whole account (or 30 s have passed), what
// became of it goes to report.txt, and it waits to be killed.
TEST(ChildWatchdog, DISABLED_HeldFirstProcessSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AFirstProcessHeldBeforeItsExecLeavesNothing";
    const fs::path dir(base);
    start_stoppable_child(dir);
    const pid_t first = util::child_watchdog::watchdog_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    util::child_watchdog::hold_before_exec_for_tests(dir / "fifo", 1);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const bool held = wait_until(
        [&] {
            const pid_t now = util::child_watchdog::watchdog_up_to_date_for_tests();
            return now > 0 && now != first;
        },
        std::chrono::seconds(30));
    write_report(dir, "watchdog: " + std::string(held ? "another" : "none") + "\n");
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// The processes whose command line names `text`, other than `except`.
std::vector<pid_t> processes_naming(std::string_view text, pid_t except) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0 || pid == except || process_gone(pid)) continue;
        if (qv_test::read_text(entry.path() / "cmdline").find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// The installer's side of the test below: the first start runs a program that never answers in
// place of the watchdog's, and its first process is held before its exec (in the open of a FIFO
// nobody writes to) until 8 s after the start began. How long the start took, and its warnings,
// go to report.txt; it waits to be killed.
TEST(ChildWatchdog, DISABLED_LateExecSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AStartWaitsTenSecondsAtMostInAll";
    const fs::path dir(base);
    const fs::path script = dir / "never-answers";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    util::child_watchdog::run_instead_for_tests(script, 1);
    util::child_watchdog::hold_before_exec_for_tests(dir / "fifo", 1);
    qv_test::LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    std::thread let_go([&] {
        std::this_thread::sleep_until(began + std::chrono::seconds(8));
        const int fifo = ::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
        if (fifo >= 0) ::close(fifo);
    });
    const pid_t started = util::child_watchdog::watchdog_pid();
    const auto took = std::chrono::steady_clock::now() - began;
    let_go.join();
    write_report(dir, "watchdog: " + std::string(started > 0 ? "started" : "none") + "\nstart: " +
                          (took < std::chrono::seconds(13) ? std::string("given up within its 10 s")
                                                           : "given up after " +
                                                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                                                                 " s") +
                          "\n" + watchdog_warnings(logs, 0));
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A start has one limit of 10 s for its spawn and the answer together: a first process that
// reaches its exec late and never answers fails the start 10 s after it began, not 10 s after
// that exec.
TEST(ChildWatchdog, AStartWaitsTenSecondsAtMostInAll) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_LateExecSide", dir.path, "report.txt");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
              "watchdog: none\nstart: given up within its 10 s\nwarning installer_commons::util::child_watchdog: "
              "cannot start the child watchdog: its first process has not answered in 10 s; child programs may "
              "outlive the installer\n");
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    const auto left = processes_naming("never-answers", ::getpid());
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the start left";
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

// A start whose first process never reaches its exec (stopped or held between its fork and its
// exec, where posix_spawn waits for it) does not hold up the keeper without end: it is killed once
// the start's limit has passed, a new start watches the children, and nothing is left soon after
// the installer's SIGKILL.
TEST(ChildWatchdog, AFirstProcessHeldBeforeItsExecLeavesNothing) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_HeldFirstProcessSide", dir.path, "report.txt");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"), "watchdog: another\n");
    const pid_t child = pid_in(dir.path / "child.pid");
    ASSERT_EQ(::kill(installer, SIGKILL), 0);
    ::waitpid(installer, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }, std::chrono::seconds(20)));
    EXPECT_EQ(qv_test::read_text(dir.path / "stopped"), "stopped\n");
    (void)wait_until([] { return processes_naming("DISABLED_HeldFirstProcessSide", ::getpid()).empty(); },
                     std::chrono::seconds(20));
    const auto left = processes_naming("DISABLED_HeldFirstProcessSide", ::getpid());
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the installer left";
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    if (!process_gone(child)) ::kill(child, SIGKILL);
}

// The installer's side of the test below: a supervisor (a thread of this process, which is made
// the subreaper of its watchdogs) kills every watchdog as soon as it runs, for 2.5 s; then
// it lets them be. What the installer did meanwhile goes to report.txt, then a child is started,
// and it waits to be killed.
TEST(ChildWatchdog, DISABLED_KeepsEndingSide) {
    const char* base = std::getenv(dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by ChildWatchdog.AWatchdogThatKeepsEndingIsStartedAgainLessOften";
    const fs::path dir(base);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    qv_test::LogCapture logs;
    // The watchdog proper: a child of this process once its first process has left (not that
    // first one, the leader of its session), named as the program names itself.
    const auto kill_watchdogs = [] {
        int killed = 0;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return 0;
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            const std::string stat = qv_test::read_text("/proc/" + std::to_string(pid) + "/stat");
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            char state = 0;
            int parent = 0, group = 0, session = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) continue;
            if (stat.substr(open + 1, close - open - 1) != "quorvane-instal" || parent != ::getpid() ||
                session == pid || state == 'Z')
                continue;
            if (::kill(pid, SIGKILL) == 0) {
                ++killed;
                ::waitpid(pid, nullptr, 0);
            }
        }
        ::closedir(proc);
        return killed;
    };
    (void)util::child_watchdog::watchdog_pid();
    int killed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        killed += kill_watchdogs();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string report = "watchdogs killed in 2.5 s: " + std::string(killed >= 2 && killed <= 4 ? "2 to 4" : std::to_string(killed)) + "\n";
    report += "ended: " + std::to_string(logs.matching("has ended; starting a new one").size()) + " warnings\n";
    for (const auto& line : logs.matching("keeps ending")) report += line + "\n";
    const bool watched = wait_until([] { return util::child_watchdog::watchdog_pid() > 0; }, std::chrono::seconds(60));
    report += "watchdog afterwards: " + std::string(watched ? "running" : "none") + "\n";
    start_stoppable_child(dir);
    write_report(dir, report);
    ASSERT_TRUE(wait_until([] { return false; }, std::chrono::seconds(300)));
}

// A watchdog that ends right after each start (a supervisor that kills it, a crash on a message)
// is replaced at once the first time, then only after a wait that grows; the log says once that
// the children are unwatched meanwhile. Once one stays, it watches them.
TEST(ChildWatchdog, AWatchdogThatKeepsEndingIsStartedAgainLessOften) {
    qv_test::TempDir dir;
    const pid_t installer = start_helper("ChildWatchdog.DISABLED_KeepsEndingSide", dir.path, "report.txt");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(qv_test::read_text(dir.path / "report.txt"),
              "watchdogs killed in 2.5 s: 2 to 4\nended: 1 warnings\n"
              "warning installer_commons::util::child_watchdog: the child watchdog keeps ending soon after its "
              "start; child programs are not watched until one stays (the next start in 1 s, then after longer "
              "waits)\nwatchdog afterwards: running\n");
    expect_child_stopped_after_the_installer_is_killed(installer, dir.path);
}
