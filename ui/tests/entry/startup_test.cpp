/*
 * Checks how the installer readies its state directory at startup and what the user reads when
 * that fails. The fixture gives its tests a fresh directory under /tmp, and the cases arrange
 * files, links or modes in it before calling prepare_state_dir. They then compare both the
 * returned error text and what is left on disk. Two cases need a process of their own: one forks
 * to drop root's rights, the other runs the installer binary and looks at its exit status and
 * standard error.
 */
#include "entry/startup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../test_process.h"

namespace installer_ui::entry {
namespace {

namespace fs = std::filesystem;

// Owns one temporary directory per test. The tests build their paths below root_, so removing
// root_ clears whatever they made.
class StateDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-state-test-XXXXXX";
        // mkdtemp writes the chosen name over the six X's in place, so the template has to be a
        // writable array and root_ can be set only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Removing the entries needs write and search rights on root_, so the owner's rights are
        // put back before remove_all. The error_code overloads keep a failed cleanup from throwing
        // out of the teardown.
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    // Returns bare file names, not paths. Directory order is unspecified, so a comparison with
    // more than one expected name would have to sort first.
    static std::vector<std::string> probes(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(".write-probe")) out.push_back(e.path().filename());
        return out;
    }
    fs::path root_;
};

TEST_F(StateDir, AFileIsRefusedAndLeftAlone) {
    fs::path file = root_ / "state";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the check runs.
    std::ofstream(file) << "keep me";
    auto result = prepare_state_dir(file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "State path '" + file.string() + "' already exists but is not a directory");
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "keep me");
}

TEST_F(StateDir, SymbolicLinksAreFollowed) {
    fs::create_directory(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "to-dir");
    std::ofstream(root_ / "file") << "x";
    fs::create_symlink(root_ / "file", root_ / "to-file");
    EXPECT_TRUE(prepare_state_dir(root_ / "to-dir"));
    auto refused = prepare_state_dir(root_ / "to-file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "State path '" + (root_ / "to-file").string() + "' already exists but is not a directory");
}

TEST_F(StateDir, MissingLevelsAreCreatedAndNoProbeRemains) {
    fs::path deep = root_ / "a" / "b" / "c";
    ASSERT_TRUE(prepare_state_dir(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(probes(deep).empty());
}

TEST_F(StateDir, AnExistingDirectoryKeepsItsFilesModeAndOldProbes) {
    // This is mode 0750, while mkdtemp created the directory as 0700. The added group bits make a
    // reset to owner-only rights visible below.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(root_ / "config.yaml") << "settings: {}\n";
    std::ofstream(root_ / ".write-probeAAAAAA") << "left by a killed start";
    ASSERT_TRUE(prepare_state_dir(root_));
    // The mask keeps the nine rwx bits and drops set-id and sticky bits from the comparison.
    EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(fs::exists(root_ / "config.yaml"));
    // The exact list proves two things: the old probe was not deleted, and the new check left none
    // of its own.
    EXPECT_EQ(probes(root_), std::vector<std::string>{".write-probeAAAAAA"});
}

TEST_F(StateDir, AMissingParentThatIsAFileFailsCreation) {
    std::ofstream(root_ / "plain") << "x";
    fs::path below = root_ / "plain" / "state";
    auto result = prepare_state_dir(below);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to create state directory '" + below.string() + "': Not a directory (os error 20)");
}

// Runs the check as an unprivileged user in a child process (root passes any permission check).
TEST_F(StateDir, ADirectoryWithoutWritePermissionIsNotWritable) {
    fs::path dir = root_ / "readonly";
    fs::create_directory(dir);
    // mkdtemp's 0700 would stop the unprivileged child at root_ itself. Opening the parent leaves
    // the read-only directory as the one obstacle.
    fs::permissions(root_, fs::perms::all);
    // Mode 0555 denies writing to the owner as well, so the check also fails as intended when the
    // tests run as an ordinary user and no id is changed.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // The group goes first, because a process that has given up uid 0 may no longer change its
        // gid. Exit status 3 tells the parent that dropping the rights failed, not the check.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        auto result = prepare_state_dir(dir);
        std::string text = result ? std::string("ok") : result.error().message();
        (void)!write(pipefd[1], text.data(), text.size());
        // _exit leaves without running the exit handlers or flushing the stdio buffers inherited
        // from the parent, and keeps the child from going on into the remaining tests.
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would not see end
    // of file after the child exits.
    close(pipefd[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    // The pipe is drained before waiting, so a child blocked on a full pipe cannot deadlock with
    // the parent.
    waitpid(pid, &status, 0);
    // The number printed is the raw wait status: a child that left with 3 shows as 768, which is 3
    // shifted left by eight bits.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::string prefix = "State directory '" + dir.string() + "' is not writable: Permission denied (os error 13) at path \"" +
                         dir.string() + "/.write-probe";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.size(), prefix.size() + 7) << text;  // six random characters and the closing quote
    EXPECT_EQ(text.back(), '"');
}

TEST(StartupError, TheBoxTextCarriesTheAdvice) {
    EXPECT_EQ(startup_error_text(installer_commons::util::Error("State path '/x' already exists but is not a directory")),
              "State path '/x' already exists but is not a directory\n\nEither give that directory write permission, "
              "or set the INSTALLER_STATE_DIR environment variable to a different writable location. Then start the "
              "installer again.");
    EXPECT_EQ(state_dir_not_writable("/s", installer_commons::util::Error("failed to write whole buffer")).message(),
              "State directory '/s' is not writable: failed to write whole buffer");
}

}  // namespace
}  // namespace installer_ui::entry

namespace installer_ui::entry {
namespace {

// The binary without a display: the cause is logged and the process ends with status 1 at
// once, without waiting for a box nobody can see.
TEST_F(StateDir, WithoutADisplayAFailedStartLogsAndExitsAtOnce) {
    // A regular file as state path fails for root too, unlike a directory without write
    // permission.
    std::ofstream(root_ / "file") << "x";
    std::map<std::string, std::optional<std::string>> env = {{"DISPLAY", std::nullopt},
                                                             {"WAYLAND_DISPLAY", std::nullopt},
                                                             {"INSTALLER_STATE_DIR", (root_ / "file").string()},
                                                             {"SPDLOG_LEVEL", std::nullopt}};
    auto start = std::chrono::steady_clock::now();
    // A box that waited for an answer would hold the process until the run's limit.
    auto r = qv_test::run({QV_INSTALLER_BIN}, env, std::chrono::seconds(60));
    // Half of the run's 60 second limit, so a process held until that limit fails here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorvane_installer: Cannot start: State path '" + (root_ / "file").string() +
                         "' already exists but is not a directory"),
              std::string::npos)
        << r.err;

    // Silencing the log removes the message only; the exit status still has to report the failure.
    env["SPDLOG_LEVEL"] = "off";
    r = qv_test::run({QV_INSTALLER_BIN}, env, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Cannot start"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace installer_ui::entry
