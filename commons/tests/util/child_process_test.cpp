#include "util/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/processes.h"
#include "support/temp_dir.h"

using namespace installer_commons;
using util::ChildCommand;

namespace {

ChildCommand sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, std::chrono::seconds(20)}; }

}  // namespace

TEST(ChildProcess, CollectsBothStreamsWholeAndConcurrently) {
    // More than a pipe buffer on each stream, interleaved: reading one after the other would hang.
    auto run = util::run_child(sh("i=0; while [ $i -lt 3000 ]; do echo out-line-$i-xxxxxxxxxxxxxxxx; "
                                  "echo err-line-$i-xxxxxxxxxxxxxxxx >&2; i=$((i+1)); done; exit 7"));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 7);
    EXPECT_FALSE(run->success());
    EXPECT_EQ(std::count(run->stdout_bytes.begin(), run->stdout_bytes.end(), '\n'), 3000);
    EXPECT_EQ(std::count(run->stderr_bytes.begin(), run->stderr_bytes.end(), '\n'), 3000);
    EXPECT_TRUE(run->stdout_bytes.starts_with("out-line-0-"));
}

TEST(ChildProcess, EnvironmentOverridesAndNoInput) {
    qv_test::EnvGuard env;
    env.set("QV_CHILD_A", "installer").set("QV_CHILD_B", "kept");
    auto command = sh("printf '%s|%s|' \"$QV_CHILD_A\" \"$QV_CHILD_B\"; cat; echo end");
    command.env = {{"QV_CHILD_A", "override"}};
    auto run = util::run_child(command);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->success());
    EXPECT_EQ(run->stdout_bytes, "override|kept|end\n");
}

TEST(ChildProcess, ExitOfTheProgramEndsTheWaitEvenWhenItsChildKeepsThePipes) {
    // The background sleep holds both pipes far past the limit; a wait for the pipes to close
    // would end only at the limit.
    const auto start = std::chrono::steady_clock::now();
    auto run = util::run_child(sh("sleep 120 & echo $! >&2; echo started"));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->stdout_bytes, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    const pid_t holder = std::stoi(run->stderr_bytes);
    ASSERT_GT(holder, 0);
    ::kill(holder, SIGKILL);
}

TEST(ChildProcess, SignalsStartFailuresAndTheLimit) {
    auto signalled = util::run_child(sh("kill -KILL $$"));
    ASSERT_TRUE(signalled.has_value());
    EXPECT_EQ(signalled->exit_code, std::nullopt);
    EXPECT_EQ(signalled->signal, 9);

    auto missing = util::run_child({"/nonexistent/program", {}, {}, std::nullopt});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, util::ChildError::Kind::Start);
    EXPECT_EQ(missing.error().system_text, "No such file or directory");

    auto command = sh("trap '' TERM; sleep 120");
    command.time_limit = std::chrono::milliseconds(300);
    command.stop_grace = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto hung = util::run_child(command);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().kind, util::ChildError::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

namespace {

// True once no process with this id is left, or only its zombie (its parent is gone).
bool process_gone(pid_t pid) {
    return qv_test::wait_until([&] { return qv_test::process_gone(pid); }, std::chrono::seconds(30));
}

}  // namespace

TEST(ChildProcess, OutputFileKeepsBothStreamsInWriteOrderInTheWorkingDirectory) {
    qv_test::TempDir dir;
    const auto log_path = dir.path / "run.log";
    {
        std::ofstream(log_path) << "left over from an earlier run, longer than what follows\n";
    }
    auto log = util::OutputFile::create(log_path);
    ASSERT_TRUE(log.has_value()) << log.error();
    EXPECT_EQ(std::filesystem::status(log_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::filesystem::create_directory(dir.path / "work");
    auto command = sh("echo out-1; echo err-1 >&2; echo out-2; echo err-2 >&2; pwd");
    command.output_fd = log->fd();
    command.working_directory = dir.path / "work";
    auto run = util::run_child(command);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->success());
    EXPECT_EQ(run->stdout_bytes, "");
    EXPECT_EQ(run->stderr_bytes, "");
    EXPECT_EQ(qv_test::read_text(log_path),
              "out-1\nerr-1\nout-2\nerr-2\n" + std::filesystem::canonical(dir.path / "work").string() + "\n");

    // The installer's own descriptor stays open and usable after the run.
    EXPECT_EQ(::write(log->fd(), "after\n", 6), 6);
    EXPECT_TRUE(qv_test::read_text(log_path).ends_with("/work\nafter\n"));

    EXPECT_FALSE(util::OutputFile::create(dir.path / "missing" / "run.log").has_value());
}

TEST(ChildProcess, InputIsFedThroughAPipeAndClosed) {
    // More than a pipe buffer, so that it is written while the child reads.
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    auto command = sh("cat; echo '|end'");
    command.input = util::SecretString(big);
    auto run = util::run_child(command);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->success());
    EXPECT_EQ(run->stdout_bytes, big + "|end\n");

    // A child that never reads its input: the rest is dropped and the installer is not hurt.
    auto closed = sh("exec 0<&-; echo closed");
    closed.input = util::SecretString(big);
    auto early = util::run_child(closed);
    ASSERT_TRUE(early.has_value());
    EXPECT_TRUE(early->success());
    EXPECT_EQ(early->stdout_bytes, "closed\n");

    auto empty = sh("wc -c");
    empty.input = util::SecretString("");
    auto none = util::run_child(empty);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->stdout_bytes.find_first_not_of(' '), none->stdout_bytes.find('0'));
}

TEST(ChildProcess, LimitKillsTheWholeProcessGroupWritingToAFile) {
    qv_test::TempDir dir;
    auto log = util::OutputFile::create(dir.path / "run.log");
    ASSERT_TRUE(log.has_value());
    // The shell starts a grandchild that ignores TERM and reports its id, then waits.
    auto command = sh("trap '' TERM; sleep 60 & echo $!; wait");
    command.output_fd = log->fd();
    command.time_limit = std::chrono::milliseconds(500);
    command.stop_grace = std::chrono::milliseconds(300);
    auto run = util::run_child(command);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, util::ChildError::Kind::TimedOut);
    const auto text = qv_test::read_text(dir.path / "run.log");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(text))));
}

TEST(ChildProcess, BadOutputDescriptorAndWorkingDirectoryAreStartErrors) {
    auto command = sh("true");
    command.output_fd = 987654;
    auto bad_fd = util::run_child(command);
    ASSERT_FALSE(bad_fd.has_value());
    EXPECT_EQ(bad_fd.error().kind, util::ChildError::Kind::OutputHandle);
    EXPECT_EQ(bad_fd.error().system_text, "Bad file descriptor");

    auto elsewhere = sh("true");
    elsewhere.working_directory = "/nonexistent/folder";
    auto bad_dir = util::run_child(elsewhere);
    ASSERT_FALSE(bad_dir.has_value());
    EXPECT_EQ(bad_dir.error().kind, util::ChildError::Kind::Start);
    EXPECT_EQ(bad_dir.error().system_text, "No such file or directory");
}

// At the limit the program is asked to stop with its stop signal and given the grace to end: one
// that finishes writing its state ends with the state whole; one that does not listen is killed
// with everything in its group once the grace has passed.
TEST(ChildProcess, TheLimitAsksTheGroupToStopAndKillsItAfterTheGrace) {
    qv_test::TempDir dir;
    const std::string state = (dir.path / "state").string();
    const struct {
        const char* name;
        int stop_signal;
        const char* trapped;
    } polite[] = {{"TERM", SIGTERM, "TERM"}, {"INT", SIGINT, "INT"}};
    for (const auto& c : polite) {
        std::filesystem::remove(state);
        auto command = sh(std::string("trap 'echo first > ") + state + ".new; sleep 1; echo second >> " + state +
                          ".new; mv " + state + ".new " + state + "; exit 1' " + c.trapped +
                          "; while :; do sleep 1; done");
        // Long enough for a loaded machine's shell to set its trap before the limit.
        command.time_limit = std::chrono::seconds(3);
        command.stop_signal = c.stop_signal;
        auto run = util::run_child(command);
        ASSERT_FALSE(run.has_value()) << c.name;
        EXPECT_EQ(run.error().kind, util::ChildError::Kind::TimedOut) << c.name;
        EXPECT_EQ(qv_test::read_text(state), "first\nsecond\n") << c.name;
    }

    // Deaf to the signal, with a grandchild deaf to it too: both are gone once the call returns,
    // not before the grace has passed.
    const std::string pids = (dir.path / "pids").string();
    auto deaf = sh("trap '' TERM; sleep 600 & echo $! > " + pids + "; echo $$ >> " + pids + "; wait");
    deaf.time_limit = std::chrono::seconds(3);
    deaf.stop_grace = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    auto killed = util::run_child(deaf);
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().kind, util::ChildError::Kind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    std::istringstream ids(qv_test::read_text(pids));
    pid_t pid = 0;
    int count = 0;
    while (ids >> pid) {
        ++count;
        EXPECT_TRUE(process_gone(pid)) << pid;
    }
    EXPECT_EQ(count, 2);
}

// A child gets the three streams and nothing else of the installer's: not a descriptor some part
// of the process opened without close-on-exec, in any form of the start.
TEST(ChildProcess, AChildHoldsOnlyItsThreeStreams) {
    qv_test::TempDir dir;
    // Left open to children, as a library or an Asio socket may leave them.
    const int file = ::open("/dev/null", O_RDONLY);
    int pair[2] = {-1, -1};
    ASSERT_GE(file, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Its own descriptors, as its shell sees them once the list has been read.
    const std::string list = "for f in /proc/$$/fd/*; do [ -L \"$f\" ] && printf '%s ' \"${f##*/}\"; done; echo";
    auto output = util::OutputFile::create(dir.path / "output");
    ASSERT_TRUE(output.has_value()) << output.error();
    const struct {
        const char* name;
        bool input;
        bool to_file;
    } forms[] = {{"collected output", false, false}, {"standard input fed", true, false}, {"output to a file", false, true}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto command = sh(form.input ? "cat >/dev/null; " + list : list);
        if (form.input) command.input = util::SecretString(std::string("input"));
        if (form.to_file) command.output_fd = output->fd();
        auto run = util::run_child(command);
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(run->success());
        const std::string listed = form.to_file ? qv_test::read_text(dir.path / "output") : run->stdout_bytes;
        EXPECT_EQ(listed, "0 1 2 \n");
    }
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
}
