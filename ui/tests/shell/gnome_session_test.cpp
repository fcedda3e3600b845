// The GNOME session harness of the window tests (with_gnome) when its shell hangs: a start that
// hangs ends that session, and a new one is started in its place, saying so, at most three in
// all; a shell that does not offer the remote-desktop service fails. Its own test knob
// (QV_GNOME_TEST_STALL) stops the shell where a session would hang.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_process.h"

namespace {

namespace fs = std::filesystem;

// The harness's one deadline for a session's whole start, and the run's end (for a harness
// that hangs): the deadline, the ends of the sessions it gives up on and a margin.
constexpr auto start_deadline = std::chrono::minutes(3);
constexpr auto run_hangs = std::chrono::minutes(6);

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The gnome-shell processes that are stopped (only the knob stops one), by id.
std::vector<std::string> stopped_shells() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // "pid (comm) state ..."
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        if (line.find("(gnome-shell)") != std::string::npos && line[close + 2] == 'T')
            found.push_back(entry.path().filename().string());
    }
    return found;
}

struct Stall {
    std::string knob;
    int status;                               // the harness's
    std::vector<std::string> restarts;        // the lines that say a new session starts, in order
    std::string failure;                      // the harness's last word, when it failed
    bool ran;                                 // COMMAND ran
};

TEST(GnomeSession, AShellThatHangsEndsItsSessionAndANewOneStartsAtMostThreeInAll) {
    if (access("/usr/bin/gnome-shell", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/gnome-shell is not installed (Debian's gnome-shell): GNOME's session is not tried";
    const std::string harness = (fs::path(QV_UI_TEST_DIR) / "shell/data/with_gnome").string();
    const std::vector<Stall> stalls{
        {"first-start", 0, {"; starting a new session (2 of 3)"}, "", true},
        {"every-start",
         4,
         {"; starting a new session (2 of 3)", "; starting a new session (3 of 3)"},
         "with_gnome: gnome-shell did not finish its start in ",
         false},
        {"remote-desktop", 4, {}, "with_gnome: the compositor offered no remote desktop within", false},
    };
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.knob);
        const std::map<std::string, std::optional<std::string>> env{
            {"QV_GNOME_TEST_STALL", stall.knob},
            {"QV_HARNESS_PATIENCE", std::to_string(std::chrono::seconds(start_deadline).count())},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
        auto r = qv_test::run({harness, "640x480", "/bin/sh", "-c", "echo \"ran in $XDG_RUNTIME_DIR\""}, env, run_hangs);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        if (r.status == 3) {
            GTEST_SKIP() << "GNOME's session cannot run here: " << r.err;
        }
        EXPECT_EQ(r.status, stall.status) << r.out << r.err;
        EXPECT_EQ(count_of(r.err, "; starting a new session ("), static_cast<int>(stall.restarts.size())) << r.err;
        std::size_t at = 0;
        for (const auto& line : stall.restarts) {
            at = r.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
            if (at == std::string::npos) break;
        }
        if (!stall.failure.empty()) {
            EXPECT_NE(r.err.find(stall.failure, at == std::string::npos ? 0 : at), std::string::npos) << r.err;
        }
        // (The session's services write to its standard output too.)
        const auto ran = r.out.find("ran in /tmp/qv-gnome-");
        EXPECT_EQ(ran != std::string::npos, stall.ran) << r.out << r.err;
        if (ran != std::string::npos) {
            // The session it ran in is gone with it.
            std::string runtime = r.out.substr(ran + std::string("ran in ").size());
            runtime = runtime.substr(0, runtime.find('\n'));
            EXPECT_FALSE(fs::exists(runtime)) << runtime;
        }
        // The sessions it gave up on were ended, their stopped shells too.
        EXPECT_EQ(stopped_shells(), std::vector<std::string>{}) << r.err;
    }
}

}  // namespace
