// The real window under Xvfb: the installer binary itself (mapped, titled, sized, drawn), and
// window-probe, which is the same window with a probe script in the page.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../e2e/loopback_install.h"
#include "../test_process.h"
#include "context/store/file_store.h"
#include "support/catalogue_fixture.h"
#include "support/smtp_server.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// How long a harness (Xvfb, sway, gnome-shell and its session, ibus) or the page may take to
// come up, to reach a step or to take a fill, on a machine busy with other work: a wait for
// readiness that ends only when something is stuck. A healthy start takes seconds.
constexpr auto harness_patience = std::chrono::minutes(3);
// The end of one whole run of a program the tests start: for a run that hangs, not a slow one
// (its own waits, each up to harness_patience, end first and say what they waited for). A run
// in a GNOME session holds with_gnome's start, all of whose waits and sessions draw from one
// deadline of harness_patience (handed to it as QV_HARNESS_PATIENCE), and then the program's
// waits: this ends after both, with room for the sessions' ends.
constexpr auto run_hangs = std::chrono::minutes(12);

// One Xvfb server for the suite, on a display number it picks itself.
class Xvfb {
public:
    static Xvfb& instance() {
        static Xvfb x;
        return x;
    }
    bool available() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    // Why there is no display, when there is none.
    const std::string& failure() const { return failure_; }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    Xvfb() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                  "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number once it listens; it ends the line, or ends itself.
        std::string number;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + harness_patience;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            if (ready == 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) {
                ended = true;
                break;
            }
            if (c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty() && !ended) {
            display_ = ":" + number;
            return;
        }
        failure_ = ended ? "Xvfb ended before it wrote its display number"
                         : "Xvfb wrote no display number within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(harness_patience).count()) + " s";
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFEXITED(status)) failure_ += " (it exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    pid_t pid_ = -1;
    std::string display_, failure_;
};

class Window : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/Xvfb", X_OK), 0) << "/usr/bin/Xvfb is not installed (Debian's xvfb)";
        ASSERT_TRUE(Xvfb::instance().available()) << "Xvfb did not start: " << Xvfb::instance().failure();
        char tmpl[] = "/tmp/qv-window-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        fs::create_directory(home_ / "state");
    }
    void TearDown() override {
        if (!home_.empty()) fs::remove_all(home_);
    }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"DISPLAY", Xvfb::instance().display()},
                {"HOME", home_.string()},
                {"XDG_DATA_HOME", (home_ / "data").string()},
                {"XDG_CACHE_HOME", (home_ / "cache").string()},
                {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"INSTALLER_STATE_DIR", (home_ / "state").string()},
                {"LANGUAGE", std::nullopt},
                {"LC_ALL", std::nullopt},
                {"LC_MESSAGES", std::nullopt},
                {"LANG", "en_US.UTF-8"}};
    }
    fs::path home_;
};

// xwininfo's description of the top-level window with this title, or "".
std::string window_info(const std::string& title) {
    auto r = qv_test::run({"/usr/bin/xwininfo", "-display", Xvfb::instance().display(), "-name", title}, {},
                          std::chrono::seconds(60));
    return r.status == 0 ? r.out : "";
}

std::string wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string info = window_info(title);
        if (info.find("IsViewable") != std::string::npos) return info;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

int field(const std::string& info, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(name + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
}

// Captures the X screen into a PNG from a child process (GTK talks to one display per process)
// and answers the number of distinct colours inside the rectangle.
int capture_screen(const fs::path& png, int x, int y, int w, int h) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", Xvfb::instance().display().c_str(), 1);
        if (!gdk_init_check(nullptr, nullptr)) _exit(255);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
        if (shot == nullptr) _exit(255);
        gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
        std::set<std::uint32_t> colours;
        const guchar* px = gdk_pixbuf_read_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        for (int row = 0; row < h && colours.size() < 250; row += 2)
            for (int col = 0; col < w && colours.size() < 250; col += 2) {
                const guchar* p = px + row * stride + col * channels;
                colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
            }
        _exit(static_cast<int>(colours.size()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Window, TheInstallerMapsItsTitledWindowAndDrawsThePage) {
    qv_test::Process installer({QV_INSTALLER_BIN}, qv_test::environment_with(env()));
    std::string info = wait_for_window("Quorvane Installer", harness_patience);
    ASSERT_FALSE(info.empty()) << "the window was not mapped";
    EXPECT_EQ(field(info, "Width"), 1200);
    EXPECT_EQ(field(info, "Height"), 650);
    int x = field(info, "Absolute upper-left X"), y = field(info, "Absolute upper-left Y");
    // The page has drawn once the window holds more than a flat background.
    fs::path png = fs::path(QV_TEST_OUTPUT_DIR) / "installer-window.png";
    int colours = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + harness_patience;
         colours < 8 && std::chrono::steady_clock::now() < deadline;) {
        colours = capture_screen(png, x, y, 1200, 650);
        if (colours < 8) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(colours, 8) << "the window stayed blank; see " << png;
    // Nothing of the probe remains in the state directory.
    for (const auto& e : fs::directory_iterator(home_ / "state"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".write-probe")) << e.path();
    installer.kill_group();
}

TEST_F(Window, ThePageCallsCommandsAndReceivesEventsInOrder) {
    fs::path snapshot = fs::path(QV_TEST_OUTPUT_DIR) / "probe-page.png";
    fs::remove(snapshot);
    std::ifstream in(fs::path(QV_UI_TEST_DIR) / "shell/data/probe.js");
    std::stringstream text;
    text << in.rdbuf();
    std::string script = std::regex_replace(text.str(), std::regex("@SNAPSHOT@"), snapshot.string());
    fs::path script_file = home_ / "probe.js";
    std::ofstream(script_file) << script;

    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script_file.string()}, env(), run_hangs);
    ASSERT_EQ(r.status, 0) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    ASSERT_FALSE(out.contains("fatal")) << out.dump();
    EXPECT_EQ(out["title"], "Quorvane Installer");
    EXPECT_EQ(out["href"], "quorvane://localhost/index.html");
    EXPECT_EQ(out["bridgeFrozen"], true);
    EXPECT_EQ(out["greet"], json({{"value", "Hello, probe! Welcome to the Quorvane Installer."}}));
    EXPECT_EQ(out["close"], json({{"error", "Command plugin:window|close not allowed by ACL"}}));
    EXPECT_EQ(out["openFile"], json({{"error", "Not allowed to open url file:///etc/hosts"}}));
    EXPECT_EQ(out["unknown"], json({{"error", "Command get_configs not found"}}));
    EXPECT_EQ(out["missingArg"],
              json({{"error",
                     "invalid args `domain` for command `validate_deployment_domain`: command validate_deployment_domain "
                     "missing required key domain"}}));
    EXPECT_EQ(out["version"], json({{"value", "0.1.0"}}));
    // A dialog call of the wrong shape is answered, and the window lives on to answer the rest.
    EXPECT_EQ(out["dialogWrongType"],
              json({{"error", "invalid args `options.multiple` for command `open`: invalid type: string \"yes\", "
                              "expected a boolean"}}));

    // Three pending events with their weights, then started/completed per step, in order.
    std::vector<std::string> seen;
    for (const auto& e : out["events"]) {
        EXPECT_EQ(e["event"], "install-progress");
        EXPECT_EQ(e["id"], out["eventId"]);
        seen.push_back(e["payload"]["id"].get<std::string>() + ":" + e["payload"]["status"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"step-0:pending", "step-1:pending", "step-2:pending", "step-0:started",
                                              "step-0:completed", "step-1:started", "step-1:completed",
                                              "step-2:started", "step-2:completed"}));
    ASSERT_EQ(out["events"].size(), 9u);
    EXPECT_EQ(out["events"][1]["payload"], json({{"id", "step-1"}, {"name", "Step \"1\"\n"}, {"status", "pending"},
                                                 {"weight", 1}}));
    EXPECT_EQ(out["eventsAfterUnlisten"], 9);
    EXPECT_EQ(out["afterNavigation"], "quorvane://localhost/index.html");
    EXPECT_EQ(out["lateAnswer"], json({{"length", 1 << 20}, {"whole", true}}));
    EXPECT_EQ(out["afterDrop"], json({{"value", "0.1.0"}}));
    EXPECT_EQ(out["snapshot"], json({{"value", nullptr}}));
    EXPECT_TRUE(fs::exists(snapshot));
}

// A probe script from ui/tests/shell/data after the shared probe_support.js, with its
// placeholders filled, written into the home.
fs::path probe_script(const fs::path& home, const std::string& name, const std::map<std::string, std::string>& fill) {
    std::stringstream text;
    for (const char* part : {"probe_support.js", name.c_str()}) {
        std::ifstream in(fs::path(QV_UI_TEST_DIR) / "shell/data" / part);
        text << in.rdbuf() << '\n';
    }
    std::string script = text.str();
    for (const auto& [key, value] : fill) {
        for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size()))
            script.replace(at, key.size(), value);
    }
    fs::path file = home / name;
    std::ofstream(file) << script;
    return file;
}

std::vector<std::string> state_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string fixture_module = "10000000-0000-4000-8000-000000000001";

// The page subscribes, sends one simulated install and sees every planned step announced, then
// started and completed in order; the state directory holds nothing but the deployment id.
TEST_F(Window, AMockInstallFromThePageDeliversItsEventsInOrder) {
    json config = {{"autoFilledWithMockData", true},
                   {"settings", {{"name", ""}, {"env", ""}}},
                   {"install_steps", {"kubeconfig", "bundle"}},
                   {"products", {{"bundles_to_install", {fixture_module}}}}};
    auto script = probe_script(home_, "install_mock.js", {{"@CONFIG@", config.dump()}});
    auto e = env();
    e["INSTALLER_BUNDLE"] = qv_test::fixture_catalogue_path();
    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
    ASSERT_EQ(r.status, 0) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    ASSERT_FALSE(out.contains("fatal")) << out.dump();
    EXPECT_EQ(out["answer"], json({{"value", nullptr}}));
    std::vector<std::string> seen;
    for (const auto& ev : out["events"]) seen.push_back(ev["id"].get<std::string>() + ":" + ev["status"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"kubeconfig:pending", fixture_module + ":pending", "kubeconfig:started",
                                              "kubeconfig:completed", fixture_module + ":started",
                                              fixture_module + ":completed"}));
    EXPECT_EQ(out["events"][0], json({{"id", "kubeconfig"}, {"name", "Kubernetes Credentials Setup"}, {"status", "pending"},
                                      {"weight", 15}}));
    EXPECT_EQ(state_files(home_ / "state"), std::vector<std::string>{"deployment-id"});
}

// The sessions with_gnome ended because their shell hung in its start, each with a new one in
// its place: the lines of its stderr that say so.
int gnome_sessions_started_again(const std::string& err) {
    const std::string line = "; starting a new session (";
    int n = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + line.size())) ++n;
    return n;
}

// The page's JSON lines on standard output, in order.
std::vector<json> output_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
}

// Busy loops on every core, as a machine busy with other work: `per_core` spinning children per
// processor, ended (by their ids) when the value goes.
class BusyLoops {
public:
    explicit BusyLoops(unsigned per_core) {
        unsigned n = per_core * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Real key events at 25 a second into the wizard's heavy fields, and at once a click on another
// field, on Validate or on Next, with two busy loops per core: the whole text stays in its field
// (and is what Validate checks and Next stores), and no other field takes any of it. Two plain
// inputs without handlers on the same page go first: the window's own order, apart from the
// wizard's fields.
TEST_F(Window, TextTypedRightBeforeAClickStaysWhole) {
    // Validate checks the key path first: a real key at the path of the sample answers.
    fs::create_directories(home_ / ".ssh");
    auto keygen = qv_test::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (home_ / ".ssh/id_ed25519").string()},
                               {}, std::chrono::seconds(120));
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    auto script = probe_script(home_, "typing.js", {{"@MODE@", "act"}, {"@TRIES@", "1"}, {"@PLAIN@", "true"}});
    auto e = env();
    e["INSTALLER_BUNDLE"] = qv_test::fixture_catalogue_path();
    qv_test::ProcessResult r;
    {
        BusyLoops load(2);
        r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
    }
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
    const json& fields = lines.back()["fields"];
    ASSERT_EQ(fields.size(), 8u) << lines.back().dump();
    for (const auto& [name, tally] : fields.items())
        std::printf("typing under load: %-18s held %d of %d\n", name.c_str(), tally["held"].get<int>(),
                    tally["held"].get<int>() + tally["lost"].get<int>());
    for (const auto& [name, tally] : fields.items()) EXPECT_EQ(tally["lost"], 0) << name << ": " << tally["failures"].dump();
}

// A page slow to take each key (120 ms a keydown, as on a machine busy with other work), typed
// into with real X events at 25 keys a second and clicked elsewhere the moment the typing ends:
// every key typed before the click stays in the field it was typed into, every key typed after
// it goes to the clicked field, also when the page handles none of the keys before the click,
// and when the page is so far behind that WebKit hands back a Shift press long after it was
// typed, when the last key before the click is struck twice within one millisecond (two strokes
// the display gives the same time), and with dead keys (GTK's own input method composes the
// letters). A held double-click
// reaches the page as one: two mousedowns and a dblclick, and the word is selected. A click
// while a dead key waits for its letter goes on (the input method drops the dead key) and the
// keys after it reach the clicked field, and a Shift pressed after the dead key asks the input
// method for nothing the click waits for; a key still down when the button is pressed, released
// after it, stays in its field, and a key released in another client's window (which took the
// focus while it was down) is not waited for; so they do when the page's answer about the click
// is lost, when a new document came in during the hold before, and when a page script dispatches
// a keyup of its own for every keydown. The window logs how each held click ended: for each, the
// page had taken every key (none was counted that the page never sees).
const json keys_then_click_rows = {{"click", {{"a", "abcDEFghij.-/kl"}, {"b", ""}}},
                                   {"click then type", {{"a", "abcdef"}, {"b", "ghij"}}},
                                   {"click 40 ms later", {{"a", "abcDEFghij.-/kl"}, {"b", ""}}},
                                   {"a key twice in a millisecond", {{"a", "abcdd"}, {"b", ""}}},
                                   {"click on a slow page", {{"a", "abcDEFghij.-/kl"}, {"b", ""}}},
                                   {"click then type on a slow page", {{"a", "abcdef"}, {"b", "ghij"}}},
                                   {"keys the page does not handle", {{"a", ""}, {"b", "q"}}},
                                   {"a capital far behind", {{"a", "abcdefghijklmnopqrstUvwxyzabcdefghijklmn"}, {"b", "xyz"}}},
                                   {"double-click",
                                    {{"a", "abcdef"},
                                     {"b", "one two three"},
                                     {"mouse", {{"mousedown", 2}, {"dblclick", 1}, {"selected", "one"}}}}},
                                   {"dead keys", {{"a", "élodie Ë"}, {"b", "xy"}}},
                                   {"accented words", {{"a", "café-résumé-naïve-l'-idée-"}, {"b", ""}}},
                                   {"a pending dead key", {{"a", "abc"}, {"b", "xy"}}},
                                   {"a pending dead key then Shift", {{"a", "abc"}, {"b", "xy"}}},
                                   {"a release in another window", {{"a", "abcdef"}, {"b", ""}}},
                                   {"a page that fakes keyups", {{"a", "abcDEFghij.-/kl"}, {"b", ""}}},
                                   {"a release after the click", {{"a", "abcdef"}, {"b", ""}}},
                                   {"a release after the click then type", {{"a", "abcdef"}, {"b", "ghij"}}},
                                   {"a click the page cannot count", {{"a", "abcdef"}, {"b", "ghij"}}},
                                   {"a load during a hold", {{"a", "abcdef"}, {"b", "ghij"}}},
                                   {"a slow input method", {{"a", "abc"}, {"b", "de"}}}};

// A row of keys_then_click.js as it ended, against keys_then_click_rows. A dead key left waiting
// for its letter is the old field's to keep or drop, as WebKit decides when the click ends its
// composition; the keys after the click are the clicked field's.
void expect_row(const std::string& name, const json& row, const std::string& log) {
    const json& expected = keys_then_click_rows[name.substr(0, name.find(" #"))];
    if (name.starts_with("a pending dead key") && row.value("a", "") == "abc\u00b4") {
        EXPECT_EQ(row["b"], expected["b"]) << name << ": " << row.dump() << "\n" << log;
        return;
    }
    EXPECT_EQ(row, expected) << name << "\n" << log;
}

// A run of keys_then_click.js that ended with `tries` rows: each row as expect_row() wants it.
void expect_rows(const qv_test::ProcessResult& r, std::size_t tries) {
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_NE(r.status, 3) << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
    ASSERT_EQ(lines.back()["rows"].size(), tries) << lines.back().dump();
    for (const auto& [name, row] : lines.back()["rows"].items()) expect_row(name, row, r.err);
}

TEST_F(Window, KeysTypedBeforeAClickStayInTheirField) {
    // Every row here on a slow page; the rows named so are for a page that otherwise keeps up.
    auto script = probe_script(home_, "keys_then_click.js",
                               {{"@COST@", "120"},
                                {"@ROWS@", "click,click then type,a key twice in a millisecond,keys the page does not handle,"
                                           "a capital far behind,"
                                           "double-click,dead keys,a pending dead key,a click the page cannot count,"
                                           "a load during a hold,a release after the click,a release after the click then type,"
                                           "a pending dead key then Shift,a release in another window,a page that fakes keyups"},
                                {"@PAUSE@", "0"}});
    auto e = env();
    e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
    // GTK's own input method, which shows a dead key waiting for its letter as a composition
    // (without the setting, GTK takes ibus's module, which without its daemon shows none).
    e["GTK_IM_MODULE"] = "gtk-im-context-simple";
    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
    for (const auto& [name, expected] : keys_then_click_rows.items()) {
        // (Those two apart, and the input method held up, which takes ibus: KeysTypedBeforeAClickStayInTheirFieldWithIbus.)
        // (And the accented words, tried over and over: AccentedWordsTypedQuicklyStayInTheirField.)
        if (name.ends_with("on a slow page") || name.ends_with("ms later") || name == "a slow input method" ||
            name == "accented words")
            continue;
        const json& row = lines.back()["rows"][name];
        if (name == "a load during a hold") {
            // The seam's document change resets the window's counts but not the page's, which
            // stay ahead: whether the first key after the next click reaches the page before that
            // click's mousedown is then a race of the seam's making. What the row holds is that
            // the keys after the click are let go at all, none lost (on a hold that never ended,
            // field b stayed empty).
            const std::string a = row.value("a", ""), b = row.value("b", "");
            EXPECT_EQ(a + b, "abcdefghij") << name << ": " << row.dump() << "\n" << r.err;
            EXPECT_TRUE(b.ends_with("hij")) << name << ": " << row.dump() << "\n" << r.err;
            continue;
        }
        expect_row(name, row, r.err);
    }
    EXPECT_EQ(r.err.find("took no key"), std::string::npos) << r.err;
    // No click waited for a commit that nothing asked for (a Shift after a dead key asks for
    // none), nor for the release of a key that was released in another window.
    EXPECT_EQ(r.err.find("the input method committed nothing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("were not released"), std::string::npos) << r.err;
    // The page, already behind, is asked about once for a hold and once a second besides, not
    // every few ms.
    const std::regex hold_line(R"(a click waited (\d+) ms for the keys typed before it \(the page was asked (\d+) times\))");
    int holds = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), hold_line); it != std::sregex_iterator(); ++it, ++holds) {
        const int waited_ms = std::stoi((*it)[1]), asked = std::stoi((*it)[2]);
        EXPECT_LE(asked, 4 + waited_ms / 500) << it->str();
    }
    EXPECT_GT(holds, 0) << r.err;
}

// The window's input order and its window, ended in either order (the window first leaves the
// input order the web view's last reference), and the window unrealized and realized anew before
// that: nothing of the web view, its window or the input method context is used once it is
// freed. GLib's slices are plain allocations here, held back by the sanitizer once freed, so
// that an object used after its end is one GLib finds without its class and says so (GLib's own
// reads are not the sanitizer's to see).
TEST_F(Window, TheInputOrderEndsBeforeOrAfterItsWindowAndUsesNothingFreed) {
    for (const char* mode : {"window-first", "order-first", "realize-again"}) {
        SCOPED_TRACE(mode);
        auto e = env();
        e["G_SLICE"] = "always-malloc";
        auto r = qv_test::run({QV_INPUT_ORDER_LIFETIME_BIN, mode}, e, std::chrono::minutes(3));
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "done\n") << r.err;
        for (const char* said : {"AddressSanitizer", "GLib-GObject-WARNING", "-CRITICAL"})
            EXPECT_EQ(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    }
}

// Accented words typed quickly with dead keys (the us intl layout's: its acute for é, its
// diaeresis for ï, its acute and a space for the apostrophe), 40 ms a key on a page 150 ms a
// keydown, and a click on the other field at once, with GTK's own input method, on X11 and on
// sway (the window's input method context alike). Once a dead key has made the page fall
// behind, each key's text reaches the page as a composition of its own, seconds after the page
// had the key's release: the click waits until the page has taken them all, for as long as the
// page goes on taking them, and the whole text stays in its field.
TEST_F(Window, AccentedWordsTypedQuicklyStayInTheirField) {
    const std::string data = (fs::path(QV_UI_TEST_DIR) / "shell/data").string();
    const int tries = 3;
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "sway" : "X11");
        auto script = probe_script(home_, "keys_then_click.js",
                                   {{"@COST@", "150"},
                                    {"@ROWS@", "accented words"},
                                    {"@PAUSE@", "0"},
                                    {"@REPEAT@", std::to_string(tries)}});
        auto e = env();
        e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
        e["GTK_IM_MODULE"] = "gtk-im-context-simple";
        std::vector<std::string> command{QV_WINDOW_PROBE_BIN, script.string()};
        if (wayland) {
            e["DISPLAY"] = std::nullopt;
            command.insert(command.begin(), {data + "/with_sway", "1600x1000"});
        }
        auto r = qv_test::run(command, e, run_hangs);
        ASSERT_NO_FATAL_FAILURE(expect_rows(r, static_cast<std::size_t>(tries)));
    }
}

// Three real clicks on a disabled button, which the page never gets: each question of the window
// about them is answered at the page's own limit, and then no longer waits in the page.
TEST_F(Window, ThePageCounterKeepsNoQuestionAnsweredAtItsLimit) {
    auto script = probe_script(home_, "counter_questions.js", {});
    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, env(), std::chrono::seconds(120));
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
    EXPECT_EQ(lines.back(), (json{{"waiting", {{"key", 0}, {"press", 0}, {"composition", 0}}}, {"mousedowns", 0}}));
}

// The page's main thread stops for 5 s (a long script) during a hold: in the first keydown before
// a click, the click waits for keys the page does not take; in the click's mousedown, the keys
// typed after it wait for a click the page does not count. Neither waits for the page: the
// window's own limit lets the held input go within about two seconds, and no key is lost. A page
// that runs but takes each key slowly (3 s a key, longer than the limits at rest) is waited for,
// also with seven keys before the click: it answers the window's looks at its own slow pace,
// which the window comes to take for its usual one, while its count of keyups stands still
// for longer than a stall between one key and the next.
TEST_F(Window, TheClickHoldWaitsForASlowPageButNotForOneThatDoesNotRun) {
    auto script = probe_script(home_, "keys_then_click.js",
                               {{"@COST@", "120"},
                                {"@ROWS@", "a page that stops before the click,a page that stops at the click,"
                                           "a page that takes each key slowly,a page that takes many keys slowly"},
                                {"@PAUSE@", "0"}});
    auto e = env();
    e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
    const json& rows = lines.back()["rows"];
    // What the page does with a click it gets in the middle of its keys is WebKit's; the window
    // loses none of them.
    const json& before = rows["a page that stops before the click"];
    EXPECT_EQ(before.value("a", "") + before.value("b", ""), "abcdef") << before.dump() << "\n" << r.err;
    // WebKit gives the page the keys after the mousedown it is busy in.
    EXPECT_EQ(rows["a page that stops at the click"], (json{{"a", "abc"}, {"b", "def"}})) << r.err;
    // A page that runs, however slowly, is waited for: it answers each look at its count late,
    // busy with a key, and takes every key in the end.
    EXPECT_EQ(rows["a page that takes each key slowly"], (json{{"a", "abc"}, {"b", "de"}})) << r.err;
    EXPECT_EQ(rows["a page that takes many keys slowly"], (json{{"a", "abcdefg"}, {"b", "xy"}})) << r.err;
    const std::vector<std::pair<std::string, std::regex>> ends{
        {"the keys wait", std::regex(R"(a click waited (\d+) ms; the page answered nothing for \d+ ms)")},
        {"the press wait", std::regex(R"(keys waited (\d+) ms; the page answered nothing about the click before them)")},
    };
    // Only the page that stopped at the click has the keys after it let go by the window's limit;
    // the slow one, busy with its last key when the click comes, has them wait until it has the
    // click.
    const std::regex press_written_off("the page answered nothing about the click before them");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), press_written_off), std::sregex_iterator()), 1)
        << r.err;
    for (const auto& [wait, line] : ends) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, line)) << wait << " did not end by the window's own limit\n" << r.err;
        // Well before the page runs again (its 5 s), on a loaded machine too.
        EXPECT_LT(std::stoi(m[1]), 4000) << wait << ": " << m[0];
    }
}

// The same window on Wayland, a client of a headless sway of its own (with_sway): the keys come
// from wtype, whose virtual keyboard gives every key the time 0 (as some remote-desktop and
// accessibility tools do), so that two presses of one key look alike but for their order; the
// click comes through the compositor's virtual pointer at once after the last key, on a page
// 120 ms a keydown. Over several tries, with GTK's default input method and with ibus (its key
// snooper on, each daemon on a D-Bus session of its own), every key stays in the field it was
// typed in; with GTK's own, a click while a dead key waits for its letter lands, and the keys
// after it go to the clicked field, also on a page 400 ms a keydown, where the dead key's
// composition starts while the keys before it still wait for the page: it starts after them.
TEST_F(Window, KeysTypedBeforeAClickStayInTheirFieldOnWayland) {
    struct Mode {
        std::string name, repeat;
        std::vector<std::string> before;  // what the window runs under, inside the sway harness
        std::size_t tries;
        std::string rows = "click,click then type";
        std::string im_module;  // GTK_IM_MODULE, when set
        std::string cost = "120";  // the page's ms a keydown
    };
    const std::string data = (fs::path(QV_UI_TEST_DIR) / "shell/data").string();
    const std::vector<Mode> modes{
        {"GTK's default input method", "3", {}, 6},
        {"ibus", "2", {data + "/with_ibus", "xkb:us::eng"}, 4},
        // GTK's own, which shows a dead key waiting for its letter as a composition.
        {"GTK's own input method", "3", {}, 3, "a pending dead key", "gtk-im-context-simple"},
        {"GTK's own input method on a page 400 ms a keydown", "3", {}, 3, "a pending dead key", "gtk-im-context-simple", "400"},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        auto script = probe_script(
            home_, "keys_then_click.js",
            {{"@COST@", mode.cost}, {"@ROWS@", mode.rows}, {"@PAUSE@", "0"}, {"@REPEAT@", mode.repeat}});
        auto e = env();
        e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
        e["DISPLAY"] = std::nullopt;
        if (!mode.im_module.empty()) e["GTK_IM_MODULE"] = mode.im_module;
        std::vector<std::string> command{data + "/with_sway", "1600x1000"};
        if (!mode.before.empty()) {
            e["GTK_IM_MODULE"] = "ibus";
            command.insert(command.begin(), {"/usr/bin/dbus-run-session", "--"});
        }
        command.insert(command.end(), mode.before.begin(), mode.before.end());
        command.insert(command.end(), {QV_WINDOW_PROBE_BIN, script.string()});
        auto r = qv_test::run(command, e, run_hangs);
        ASSERT_NO_FATAL_FAILURE(expect_rows(r, mode.tries));
        EXPECT_EQ(r.err.find("took no key"), std::string::npos) << r.err;
    }
}

// How likely a window that keeps every key as often as the floor does is to keep `window` tries
// of its `window_of` or fewer, when the floor kept `floor` of its `floor_of` (Fisher's exact test,
// one-sided): the kept tries of both, spread at random over the two.
double chance_of_keeping_so_few(int window, int window_of, int floor, int floor_of) {
    auto log_choose = [](int n, int k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); };
    const int kept = window + floor, all = window_of + floor_of;
    double p = 0;
    for (int w = std::max(0, kept - floor_of); w <= std::min(window, kept); ++w)
        p += std::exp(log_choose(window_of, w) + log_choose(floor_of, kept - w) - log_choose(all, kept));
    return p;
}

// The same window on GNOME's own Wayland session, a client of a headless gnome-shell of its own
// (with_gnome), where GTK types through the compositor's input method (text-input-v3; the shell
// runs ibus itself) and keys and clicks come through the compositor's remote-desktop service: a
// click at once after the last key, on a page 120 ms a keydown (and with the us layout on a page
// that keeps up, at once and 100 ms after the last key), with the us layout and with anthy in
// hiragana. There the compositor itself lets a click overtake keys still in its ibus round trip,
// and commits a composition that Return ended after it has sent the click, so that a plain GTK
// window with two entries (entry-window, whose key handler spends the same 120 ms) loses text
// too. Row by row the window keeps every key in its field about as often as that floor and as
// the same window without its click hold (window-probe --without-input-order), never clearly
// less often than either (so few kept tries that a window as good would keep so few in fewer
// than one run of fifty), and where the floor keeps few, at least the row's own count; a key
// typed before the click that the compositor hands on after it (its input method held up) stays
// in its field. And the keys typed right after the click, composed by the compositor while the
// window holds the click for the keys before it, never reach the old field in more tries than
// the floor's (none). The compositor also lets a Shift release overtake the letter it was held
// for, in any client: a letter's case is not what these rows count.
TEST_F(Window, KeysTypedBeforeAClickStayInTheirFieldOnGnome) {
    if (access("/usr/bin/gnome-shell", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/gnome-shell is not installed (Debian's gnome-shell): GNOME's session is not tried";
    const std::string data = (fs::path(QV_UI_TEST_DIR) / "shell/data").string();
    struct Row {
        std::string name, text, after;
        json kept;  // what the fields hold when every key stayed in its field
        int pause_ms = 0;  // between the last key and the click
        // The tries the window keeps at least, where the floor keeps too few for the comparison
        // to tell (0: none asked).
        int at_least = 0;
        // The compositor's input method stopped this long from the last key on (0: not stopped).
        int late_last_key_ms = 0;
        // The page's (and the floor's) ms a keydown, when not the case's 120.
        int cost_ms = 120;
    };
    struct Source {
        std::string name;
        std::vector<std::string> settings;  // with_gnome's --set arguments
        std::vector<Row> rows;
        // Enough tries that a window losing clearly more than the floor, or than itself without
        // its hold, fails the comparison.
        int tries;
    };
    const std::vector<Source> sources{
        {"us",
         {"--set", "org.gnome.desktop.input-sources", "sources", "[('xkb', 'us')]"},
         {{"click", "abcDEFghij.-/kl", "", {{"a", "abcdefghij.-/kl"}, {"b", ""}}},
          // On a page that keeps up, where the window without its hold keeps nearly every try: a
          // click at once and 100 ms after the last key.
          {"click on a page that keeps up", "abcDEFghij.-/kl", "", {{"a", "abcdefghij.-/kl"}, {"b", ""}}, 0, 0, 0, 0},
          {"click 100 ms later on a page that keeps up", "abcDEFghij.-/kl", "", {{"a", "abcdefghij.-/kl"}, {"b", ""}}, 100, 0, 0, 0},
          // The last key typed before the click comes after it (its input method is held up, the
          // click is not): the floor and the window without its hold give it to the clicked field;
          // the window, which holds the click for the keys before it, keeps it in its own.
          {"a key the compositor hands on after the click", "abcDEFghij.-/kl", "", {{"a", "abcdefghij.-/kl"}, {"b", ""}}, 0,
           10, 50},
          {"click then type", "abcdef", "ghij", {{"a", "abcdef"}, {"b", "ghij"}}}},
         12},
        {"anthy in hiragana",
         {"--set", "org.gnome.desktop.input-sources", "sources", "[('ibus', 'anthy')]", "--set",
          "org.freedesktop.ibus.engine.anthy.common", "input-mode", "0"},
         // The floor loses the Return row in most tries (the compositor commits after it has sent
         // the click, into the new field, and the reset at the focus change drops the first
         // romaji after it); the window waits for that commit.
         {{"composition then type", "nihongo{Return}", "watashi{Return}",
           {{"a", "\u306b\u307b\u3093\u3054"}, {"b", "\u308f\u305f\u3057"}}, 0, 9},
          {"an open composition then type", "watashi", "kana{Return}", {{"a", ""}, {"b", "\u304b\u306a"}}}},
         12},
    };
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto kept = [&](const json& row, const json& want) {
        return lower(row.value("a", "")) == want["a"] && lower(row.value("b", "")) == want["b"];
    };
    // Keys typed after the click reached the old field: it holds more than was typed in it.
    auto in_old_field = [&](const json& row, const json& want) {
        return lower(row.value("a", "")).size() > want["a"].get<std::string>().size();
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        json rows = json::array();
        std::string names;
        for (const auto& row : source.rows) {
            rows.push_back({{"name", row.name},
                            {"text", row.text},
                            {"after", row.after},
                            {"pause", row.pause_ms},
                            {"lateLastKey", row.late_last_key_ms},
                            {"cost", row.cost_ms}});
            names += (names.empty() ? "" : ",") + row.name;
        }
        auto e = env();
        e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
        e["DISPLAY"] = std::nullopt;
        e["GTK_IM_MODULE"] = std::nullopt;
        e["QV_HARNESS_PATIENCE"] = std::to_string(std::chrono::seconds(harness_patience).count());
        std::vector<std::string> session{data + "/with_gnome", "1600x1000"};
        session.insert(session.end(), source.settings.begin(), source.settings.end());
        // One program's rows: {row name: [each try's row]}, or a skip.
        auto run = [&](std::vector<std::string> command, std::map<std::string, std::vector<json>>& out) {
            command.insert(command.begin(), session.begin(), session.end());
            auto r = qv_test::run(command, e, run_hangs);
            std::printf("GNOME, %s, %s: sessions started again after a start that hung: %d\n", source.name.c_str(),
                        fs::path(command[session.size()]).filename().c_str(), gnome_sessions_started_again(r.err));
            EXPECT_FALSE(r.timed_out) << r.out << r.err;
            if (r.status == 3) return r.err;
            auto lines = output_lines(r.out);
            EXPECT_FALSE(lines.empty()) << r.out << r.err;
            if (lines.empty()) return std::string();
            EXPECT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
            for (const auto& [name, row] : lines.back()["rows"].items()) out[name.substr(0, name.find(" #"))].push_back(row);
            return std::string();
        };
        const int tries = source.tries;
        std::map<std::string, std::vector<json>> floor, window, no_hold;
        const std::string missing = run({QV_ENTRY_WINDOW_BIN, rows.dump(), std::to_string(tries), "0", "120"}, floor);
        if (!missing.empty()) GTEST_SKIP() << "GNOME's session cannot run here: " << missing;
        auto script = probe_script(home_, "keys_then_click.js",
                                   {{"@COST@", "120"}, {"@ROWS@", names}, {"@PAUSE@", "0"}, {"@REPEAT@", std::to_string(tries)}, {"@TRACE@", "1"}});
        ASSERT_EQ(run({QV_WINDOW_PROBE_BIN, script.string()}, window), "");
        ASSERT_EQ(run({QV_WINDOW_PROBE_BIN, script.string(), "--without-input-order"}, no_hold), "");
        for (const auto& row : source.rows) {
            int window_kept = 0, floor_kept = 0, no_hold_kept = 0, window_old = 0, floor_old = 0;
            std::string lost, old;
            for (const json& got : floor[row.name]) {
                floor_kept += kept(got, row.kept);
                floor_old += in_old_field(got, row.kept);
            }
            for (const json& got : no_hold[row.name]) no_hold_kept += kept(got, row.kept);
            for (const json& got : window[row.name]) {
                if (kept(got, row.kept)) ++window_kept;
                else lost += "\n" + got.dump();
                if (in_old_field(got, row.kept)) {
                    ++window_old;
                    old += "\n" + got.dump();
                }
            }
            const int window_of = static_cast<int>(window[row.name].size());
            std::printf("GNOME, %s, %s: the window kept %d of %d, without its hold %d of %zu, the floor %d of %zu; keys "
                        "after the click in the old field: the window %d, the floor %d\n",
                        source.name.c_str(), row.name.c_str(), window_kept, window_of, no_hold_kept,
                        no_hold[row.name].size(), floor_kept, floor[row.name].size(), window_old, floor_old);
            if (!row.after.empty()) {
                EXPECT_LE(window_old, floor_old) << row.name << ": the tries whose keys after the click reached the old "
                                                 << "field, with the page's events:" << old;
            }
            EXPECT_EQ(window_of, tries) << row.name;
            EXPECT_EQ(no_hold[row.name].size(), static_cast<std::size_t>(tries)) << row.name;
            EXPECT_EQ(floor[row.name].size(), static_cast<std::size_t>(tries)) << row.name;
            // The compositor hands a click to the client ahead of a whole key now and then (about
            // one try in fourteen, seen on the wire), in any client: the window loses only when it
            // keeps clearly fewer tries than the floor, or than itself without its hold.
            for (const auto& [other, other_kept, other_of] :
                 {std::tuple{"the floor", floor_kept, floor[row.name].size()},
                  std::tuple{"the window without its hold", no_hold_kept, no_hold[row.name].size()}}) {
                const double chance = chance_of_keeping_so_few(window_kept, window_of, other_kept, static_cast<int>(other_of));
                EXPECT_GE(chance, 0.02) << row.name << ": the window kept " << window_kept << " of " << window_of << ", "
                                        << other << " " << other_kept << " of " << other_of
                                        << "; the window's tries that lost a key, with the page's events:" << lost;
            }
            EXPECT_GE(window_kept, row.at_least) << row.name << ": the window kept " << window_kept << " of " << window_of
                                                 << "; the tries that lost a key, with the page's events:" << lost;
        }
    }
}

// On GNOME's session GTK draws the window's title bar itself, inside the window's surface: keys
// typed on a page 120 ms a keydown, then at once a press on the title bar, above the page. The
// press is none of the page's: it is not held behind the keys (held, it would reach the
// compositor too late to move the window), and the keys stay in their field.
TEST_F(Window, APressOnTheTitleBarIsNotHeldOnGnome) {
    if (access("/usr/bin/gnome-shell", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/gnome-shell is not installed (Debian's gnome-shell): GNOME's session is not tried";
    const std::string data = (fs::path(QV_UI_TEST_DIR) / "shell/data").string();
    auto script = probe_script(home_, "keys_then_click.js",
                               {{"@COST@", "120"}, {"@ROWS@", "a press on the title bar"}, {"@PAUSE@", "0"}, {"@TRACE@", "1"}});
    auto e = env();
    e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
    e["DISPLAY"] = std::nullopt;
    e["GTK_IM_MODULE"] = std::nullopt;
    e["QV_HARNESS_PATIENCE"] = std::to_string(std::chrono::seconds(harness_patience).count());
    auto r = qv_test::run({data + "/with_gnome", "1600x1000", "--set", "org.gnome.desktop.input-sources", "sources",
                           "[('xkb', 'us')]", QV_WINDOW_PROBE_BIN, script.string()},
                          e, run_hangs);
    std::printf("GNOME: sessions started again after a start that hung: %d\n", gnome_sessions_started_again(r.err));
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    if (r.status == 3) GTEST_SKIP() << "GNOME's session cannot run here: " << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
    const json& row = lines.back()["rows"]["a press on the title bar"];
    EXPECT_EQ(row.value("a", ""), "abcdef") << row.dump();
    EXPECT_EQ(row.value("b", ""), "") << row.dump();
    // The press landed outside the page, and no click of the run was held.
    EXPECT_EQ(row.dump().find("mousedown b"), std::string::npos) << row.dump();
    EXPECT_EQ(r.err.find("a click waited"), std::string::npos) << r.err;
}

// The page's context menu, opened with a real right click, offers the editing entries in a
// field and nothing that loads or leaves the page anywhere; no key or mouse button a browser uses
// for reload or history (F5, Ctrl+R, Ctrl+Shift+R, Alt+Left/Right, Backspace off a field, the
// mouse's back and forward buttons) loads the wizard again: the text typed before stays.
TEST_F(Window, TheContextMenuAndTheBrowserKeysNeverReloadOrLeaveTheWizard) {
    const std::string shots = (fs::path(QV_TEST_OUTPUT_DIR) / "context-menu").string();
    auto script = probe_script(home_, "context_menu.js", {{"@SHOTS@", shots}});
    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, env(), run_hangs);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto lines = output_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    const json& out = lines.back();
    ASSERT_FALSE(out.contains("fatal")) << out.dump();
    EXPECT_EQ(out["reloaded"], false) << "a key or button loaded the page again";
    EXPECT_EQ(out["value"], "Dev");
    const std::set<int> editing{WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,       WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                WEBKIT_CONTEXT_MENU_ACTION_CUT,             WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
                                WEBKIT_CONTEXT_MENU_ACTION_UNICODE,         WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
                                WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,  WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
                                WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
                                WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR};
    auto actions = [](const json& menu) {
        std::set<int> out;
        if (menu.is_array())
            for (const auto& item : menu) out.insert(item["action"].get<int>());
        return out;
    };
    std::printf("field menu: %s\npage menu: %s\n", out["fieldMenu"].dump().c_str(), out["pageMenu"].dump().c_str());
    std::set<int> field = actions(out["fieldMenu"]);
    for (int a : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                  WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
        EXPECT_TRUE(field.contains(a)) << "the field's menu lacks action " << a << ": " << out["fieldMenu"].dump();
    for (const json& menu : {out["fieldMenu"], out["pageMenu"]})
        for (int a : actions(menu)) EXPECT_TRUE(editing.contains(a)) << "a menu offers action " << a << ": " << menu.dump();
}

// The same window with ibus between it and the page, each daemon on a D-Bus session of its
// own, on a page that keeps up (and once on a page 120 ms a keydown): with ibus's key snooper (its
// default), which takes every key before the window's widgets and puts back the ones it does not
// keep, a click at once, one 40 ms after the last key, and keys typed after the click; without ibus's key snooper
// every key reaches the window twice (once as typed, once put back by ibus), and the click comes
// while ibus still has the last key (anthy in its latin mode, an engine that takes its time,
// puts back every key); in ibus's synchronous mode the keys go through ibus inside the window's
// handler, and a held click is handed on together with the key typed after it. In each, over
// several tries, the keys typed before a click stay in their field, the keys after it go to the
// clicked field, and no click waits for a key that never reaches the page. With a composing
// engine (anthy in hiragana), romaji committed by Return and a click at once: the commit stays
// in the field that held the composition, and romaji typed right after the click is composed
// and committed in the clicked field; a click on a composition nothing asked to commit goes
// on at once, the composition ends with it, and romaji typed right after the click is composed
// afresh in the clicked field. With ibus held up after every key, longer than a click waits for it
// at rest, the click waits as long as ibus was seen to take.
TEST_F(Window, KeysTypedBeforeAClickStayInTheirFieldWithIbus) {
    struct Mode {
        std::string name, engine, anthy_mode, rows, repeat;  // anthy's input mode: 0 hiragana, 3 latin
        std::map<std::string, std::string> settings;
    };
    const std::string rows = "click,click then type,click on a slow page,click then type on a slow page";
    const std::vector<Mode> modes{
        {"snooper", "xkb:us::eng", "0", "click,click then type,click 40 ms later", "2", {}},
        {"no snooper", "anthy", "3", rows, "6", {{"IBUS_DISABLE_SNOOPER", "1"}}},
        {"synchronous", "xkb:us::eng", "0", rows, "4", {{"IBUS_ENABLE_SYNC_MODE", "1"}}},
        {"composing engine", "anthy", "0", "composition,composition then type,an open composition,an open composition then type", "1", {}},
        // ibus held up for 900 ms after each key, and after the last while the click comes: the
        // click waits longer than at rest, as long as ibus was seen to take.
        {"a slow input method", "xkb:us::eng", "0", "a slow input method", "1", {}},
    };
    // anthy's settings are read from the test's own key file.
    fs::create_directories(home_ / "config/glib-2.0/settings");
    const json expected = {{"composition", {{"a", "\u306b\u307b\u3093\u3054"}, {"b", ""}}},
                           {"composition then type", {{"a", "\u306b\u307b\u3093\u3054"}, {"b", "\u308f\u305f\u3057"}}},
                           {"an open composition", {{"a", ""}, {"b", ""}}},
                           {"an open composition then type", {{"a", ""}, {"b", "\u304b\u306a"}}}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::ofstream(home_ / "config/glib-2.0/settings/keyfile")
            << "[org/freedesktop/ibus/engine/anthy/common]\ninput-mode=" << mode.anthy_mode << "\n";
        auto script = probe_script(home_, "keys_then_click.js",
                                   {{"@COST@", "0"}, {"@ROWS@", mode.rows}, {"@PAUSE@", "0"}, {"@REPEAT@", mode.repeat}});
        auto e = env();
        e["SPDLOG_LEVEL"] = "info,installer_ui::shell::input_order=debug";
        e["GTK_IM_MODULE"] = "ibus";
        e["GSETTINGS_BACKEND"] = "keyfile";
        for (const auto& [key, value] : mode.settings) e[key] = value;
        auto r = qv_test::run({"/usr/bin/dbus-run-session", "--", (fs::path(QV_UI_TEST_DIR) / "shell/data/with_ibus").string(),
                               mode.engine, QV_WINDOW_PROBE_BIN, script.string()},
                              e, run_hangs);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        ASSERT_NE(r.status, 3) << r.err;
        auto lines = output_lines(r.out);
        ASSERT_FALSE(lines.empty()) << r.out << r.err;
        ASSERT_FALSE(lines.back().contains("fatal")) << lines.back().dump();
        for (const auto& [name, row] : lines.back()["rows"].items()) {
            const std::string base = name.substr(0, name.find(" #"));
            const json& want = expected.contains(base) ? expected[base] : keys_then_click_rows[base];
            EXPECT_EQ(row, want) << name << "\n" << r.err;
        }
        EXPECT_EQ(r.err.find("took no key"), std::string::npos) << r.err;
    }
}

// Closing the window: with no install going it closes at once; while an install runs the page
// asks first, keeps the window and the run when told to, and closes the window when told to.
TEST_F(Window, ClosingTheWindowWhileAnInstallRunsAsksFirst) {
    for (std::string mode : {"idle", "running"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(home_ / "state");
        fs::create_directory(home_ / "state");
        const std::string shots = (fs::path(QV_TEST_OUTPUT_DIR) / "close").string();
        auto script = probe_script(home_, "close_question.js", {{"@SHOTS@", shots}, {"@MODE@", mode}});
        auto e = env();
        e["INSTALLER_BUNDLE"] = qv_test::fixture_catalogue_path();
        auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
        ASSERT_FALSE(r.timed_out) << "the window did not close";
        auto lines = output_lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
        ASSERT_FALSE(lines[0].contains("fatal")) << lines[0].dump();
        if (mode == "idle") {
            EXPECT_EQ(lines[0]["step"], "Welcome to the Quorvane Installer");
            continue;
        }
        EXPECT_EQ(lines[0]["question"], "An installation is running. Closing stops it; you can resume it later.");
        EXPECT_EQ(lines[0]["buttons"], json({"Keep running", "Close"}));
        EXPECT_EQ(lines[0]["keptOpen"]["step"], "active");
        EXPECT_TRUE(fs::exists(shots + "-question.png"));
    }
}

// The wizard itself, walked with the development fill up to Install: the simulated run reaches
// the success view, or with INSTALLER_MOCK_FAIL=k8s fails at that phase and runs again on Retry.
// The state directory is left as the start made it. Screenshots of both ends are kept.
TEST_F(Window, TheWizardRunsASimulatedInstallToItsEnd) {
    for (std::string fail : {"", "k8s"}) {
        SCOPED_TRACE("INSTALLER_MOCK_FAIL=" + fail);
        fs::remove_all(home_ / "state");
        fs::create_directory(home_ / "state");
        const std::string shots = (fs::path(QV_TEST_OUTPUT_DIR) / ("wizard-mock" + (fail.empty() ? "" : "-fail-" + fail))).string();
        auto script = probe_script(home_, "wizard_walk.js", {{"@SHOTS@", shots}});
        auto e = env();
        e["INSTALLER_BUNDLE"] = qv_test::fixture_catalogue_path();
        if (!fail.empty()) e["INSTALLER_MOCK_FAIL"] = fail;
        auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
        ASSERT_EQ(r.status, 0) << r.err;
        json out = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(out.is_discarded()) << r.out;
        ASSERT_FALSE(out.contains("fatal")) << out.dump();
        EXPECT_EQ(out["headings"].back(), "Review & Install") << out.dump();
        if (fail.empty()) {
            EXPECT_EQ(out["first"]["end"], "install-success") << out.dump();
            EXPECT_FALSE(out.contains("second"));
            EXPECT_EQ(out["eventsPerRun"].size(), 1u);
        } else {
            EXPECT_EQ(out["first"]["end"], "phase-error") << out.dump();
            EXPECT_NE(out["first"]["text"].get<std::string>().find("Mock failure for UI testing"), std::string::npos)
                << out.dump();
            const auto phases = out["first"]["phases"];
            EXPECT_NE(std::find(phases.begin(), phases.end(), json("k8s:error")), phases.end()) << phases.dump();
            ASSERT_TRUE(out.contains("second"));
            EXPECT_EQ(out["second"]["end"], "phase-error");
            ASSERT_EQ(out["eventsPerRun"].size(), 2u);
            EXPECT_GT(out["eventsPerRun"][1].get<int>(), 0) << "Retry sent no second install";
        }
        EXPECT_TRUE(fs::exists(shots + "-first.png"));
        EXPECT_EQ(state_files(home_ / "state"), std::vector<std::string>{"deployment-id"});
    }
}

// The wizard walked as an operator walks it, against the loopback install: five nodes on one
// sshd (three control-plane, two workers), the operator's own key, an uploaded certificate, a
// real SMTP server, Debian's ansible-playbook with the smoke play, the kubeconfig from the first
// node, the loopback Kubernetes API and the recording helm and kubectl. Every check is the
// page's own and the run ends on the success view with the cluster's records in place.
// Snapshots of the Infrastructure step, the review and the end are kept.
TEST_F(Window, TheWizardDrivesAWholeLoopbackInstallToTheSuccessView) {
    using namespace qv_e2e;
    const std::vector<std::string> hosts{"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15"};
    // Every node answers the resource probe as a machine of 8 CPUs, 16 GiB and 100 GiB free: the
    // five nodes are this one machine, whose free disk and memory depend on what else runs.
    LoopbackMachines machines(LoopbackMachines::Options{
        .hosts = hosts, .resources = "8\n16777216\n16777216\n107374182400\n107374182400"});
    InstallHome home;
    qv_test::TestCa cert(qv_test::TestCaOptions{.dns_names = {"platform.e2e.test", "*.platform.e2e.test"},
                                                .ip_addresses = {}});
    qv_test::SmtpServer smtp({});
    const std::string chat = "42555287-c07d-4f5f-9d48-7db7f4bd526d";
    const std::string wiki = "fa638e5b-a813-46a6-9084-090e181bd680";
    const json answers = {{"modules", {chat, wiki}},
                          {"user", machines.user()},
                          {"key", machines.key().private_key.string()},
                          {"port", machines.port()},
                          {"control_plane", {hosts[0], hosts[1], hosts[2]}},
                          {"workers", {hosts[3], hosts[4]}},
                          {"domain", "platform.e2e.test"},
                          {"notice_email", "certs@e2e.test"},
                          {"cert", cert.server_cert().string()},
                          {"cert_key", cert.server_key().string()},
                          {"smtp",
                           {{"host", "127.0.0.1"},
                            {"port", smtp.port()},
                            {"username", "mailer"},
                            {"password", "s3cret-Pa55"},
                            {"from", "ops@e2e.test"}}}};
    const std::string shots = (fs::path(QV_TEST_OUTPUT_DIR) / "wizard-loopback").string();
    for (const char* name : {"-infrastructure.png", "-review.png", "-end.png"}) fs::remove(shots + name);
    auto script = probe_script(home_, "wizard_loopback.js",
                               {{"@ANSWERS@", answers.dump()}, {"@SHOTS@", shots}, {"@RUN_MS@", "540000"}});

    auto e = env();
    for (const auto& [key, value] : home.env()) e[key] = value;
    e["XDG_DATA_HOME"] = (home.home() / ".local/share").string();
    e["XDG_CACHE_HOME"] = (home.home() / ".cache").string();
    e["XDG_CONFIG_HOME"] = (home.home() / ".config").string();
    // Ansible refuses to start under a locale the C library lacks; this machine has C.UTF-8.
    e["LANG"] = "C.UTF-8";
    std::vector<std::string> argv{QV_WINDOW_PROBE_BIN, script.string()};
    for (const auto& o : home.invoke_options()) argv.push_back(o);
    auto r = qv_test::run(argv, e, run_hangs);
    ASSERT_EQ(r.status, 0) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    ASSERT_FALSE(out.contains("fatal")) << out.dump() << "\n" << r.err;
    EXPECT_EQ(out["headings"], json({"Welcome to the Quorvane Installer", "Select Apps", "Infrastructure", "Configuration", "Review & Install"}))
        << out.dump();
    EXPECT_EQ(out["infrastructureErrors"], json::array()) << out.dump();
    std::string ansible_logs;
    if (fs::exists(home.state() / "ansible_work"))
        for (const auto& f : fs::recursive_directory_iterator(home.state() / "ansible_work"))
            if (f.path().extension() == ".log") ansible_logs += f.path().string() + ":\n" + qv_test::read_text(f.path());
    ASSERT_EQ(out["end"], "install-success") << out.dump() << "\n" << ansible_logs << r.err;

    // Every planned step announced, then started and completed in order.
    std::vector<std::string> steps{"k8s", "kubeconfig"};
    for (const auto& m : builtin_catalogue().bundles)
        if (m.system || m.id.to_string() == chat || m.id.to_string() == wiki) steps.push_back(m.id.to_string());
    std::vector<std::string> seen;
    for (const auto& ev : out["events"]) seen.push_back(ev.get<std::string>());
    std::vector<std::string> expected;
    for (const auto& id : steps) expected.push_back(id + " pending");
    for (const auto& id : steps) {
        expected.push_back(id + " started");
        expected.push_back(id + " completed");
    }
    EXPECT_EQ(seen, expected);

    // The page's checks reached the machines, the play ran on every node and the first
    // control-plane node gave its kubeconfig.
    for (const auto& host : hosts)
        EXPECT_GE(machines.count_commands(host, "echo SSH connection successful"), 1u) << host;
    EXPECT_EQ(machines.count_commands(hosts[0], "sudo cat /etc/rancher/rke2/rke2.yaml"), 1u);
    const auto play = home.play_results();
    EXPECT_EQ(play.size(), hosts.size());
    EXPECT_EQ(play.contains("master-1") ? play.at("master-1").substr(0, 19) : "", "127.0.0.11 masters ");
    EXPECT_EQ(play.contains("worker-2") ? play.at("worker-2").substr(0, 19) : "", "127.0.0.15 workers ");
    bool mail_login = false;
    for (const auto& event : smtp.events()) mail_login = mail_login || (event.value("event", "") == "auth" && event.value("success", false));
    EXPECT_TRUE(mail_login) << "the SMTP check never logged in";

    // The run's records: completed, the modules installed, the kubeconfig merged owner-only.
    installer_commons::context::store::FileStore store(home.state());
    auto loaded = store.load();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no meta.yaml" : loaded.error().chain());
    EXPECT_EQ((**loaded).status, installer_commons::context::RunStatus::completed);
    EXPECT_EQ((**loaded).data.installed_modules.size(), steps.size() - 2);
    ASSERT_TRUE(fs::exists(home.operator_kubeconfig()));
    EXPECT_EQ(fs::status(home.operator_kubeconfig()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> releases;
    const auto release_dir = home.cli().state() / "releases";
    if (fs::exists(release_dir))
        for (const auto& f : fs::directory_iterator(release_dir)) {
            auto rel = json::parse(qv_test::read_text(f.path()));
            releases.push_back(rel["metadata"]["namespace"].get<std::string>() + "/" +
                               rel["metadata"]["name"].get<std::string>() + " " +
                               rel["metadata"]["version"].get<std::string>());
        }
    std::sort(releases.begin(), releases.end());
    std::vector<std::string> modules(steps.begin() + 2, steps.end());
    EXPECT_EQ(releases, releases_of(modules));
    for (const char* name : {"-infrastructure.png", "-review.png", "-end.png"})
        EXPECT_TRUE(fs::exists(shots + name)) << shots + name;
}

// The window tells the window manager its minimum size and holds to it itself: a resize to a
// larger size is followed, one below 960x600 stops there. At that size no control of the first
// three steps is cut, and the language list stays inside the window.
TEST_F(Window, TheWindowRefusesToShrinkBelowItsMinimumAndNothingIsCutThere) {
    const std::string shots = (fs::path(QV_TEST_OUTPUT_DIR) / "window-minimum").string();
    for (const char* name : {"-language-list.png", "-infrastructure.png"}) fs::remove(shots + name);
    auto script = probe_script(home_, "window_minimum.js", {{"@SHOTS@", shots}});
    auto e = env();
    e["INSTALLER_BUNDLE"] = qv_test::fixture_catalogue_path();
    qv_test::Process probe({QV_WINDOW_PROBE_BIN, script.string()}, qv_test::environment_with(e));
    // What the window manager is told, read while the window is up.
    std::string hints;
    if (!wait_for_window("Quorvane Installer", harness_patience).empty()) {
        auto r = qv_test::run({"/usr/bin/xprop", "-display", Xvfb::instance().display(), "-name", "Quorvane Installer",
                               "WM_NORMAL_HINTS"},
                              {}, std::chrono::seconds(60));
        hints = r.out;
    }
    auto r = probe.wait_for(run_hangs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(hints.find("program specified minimum size: 960 by 600"), std::string::npos) << hints;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    ASSERT_FALSE(out.contains("fatal")) << out.dump();
    EXPECT_EQ(out["initial"], json({1200, 650}));
    EXPECT_EQ(out["larger"], json({1100, 640}));
    EXPECT_EQ(out["smaller"], json({960, 600})) << "the window went below its minimum size";
    for (const char* step : {"welcome", "apps", "infrastructure"})
        EXPECT_EQ(out["steps"][step], json::array()) << step;
    const auto& list = out["languageList"];
    EXPECT_GE(list["top"].get<double>(), 0) << list.dump();
    EXPECT_LE(list["bottom"].get<double>(), 600) << list.dump();
    EXPECT_GE(list["left"].get<double>(), 0) << list.dump();
    EXPECT_LE(list["right"].get<double>(), 960) << list.dump();
    EXPECT_EQ(list["scrolls"], true) << list.dump();
    EXPECT_GT(list["options"].get<int>(), 50) << list.dump();
    for (const char* name : {"-language-list.png", "-infrastructure.png"})
        EXPECT_TRUE(fs::exists(shots + name)) << shots + name;
}

// libcurl, libssh and OpenSSL are loaded when the network or the machines are first used: the
// window at the Welcome step, its update check answered, has mapped none of them.
TEST_F(Window, TheWelcomeStepLoadsNoNetworkOrCryptoLibrary) {
    auto script = probe_script(home_, "welcome_libraries.js", {});
    auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, env(), run_hangs);
    ASSERT_EQ(r.status, 0) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    ASSERT_FALSE(out.contains("fatal")) << out.dump();
    ASSERT_TRUE(out["libraries"].is_array() && !out["libraries"].empty()) << out.dump();
    for (const auto& name : out["libraries"]) {
        for (const char* lazy : {"libcurl.", "libssh.", "libssl.", "libcrypto."})
            EXPECT_FALSE(name.get<std::string>().starts_with(lazy)) << name << " is mapped at start";
    }
}

// The Apps step's Import Config, with real X events as an operator gives them: a click on the
// button, then in the file dialog Ctrl+L, the file's path and Return (the file is imported) or
// Escape (nothing is). The dialog's close and the key's release after it reach no widget that is
// gone: the toolkit logs nothing critical from the last key on. (GTK itself logs a critical when
// the release of Ctrl+L comes before the location field it opens is realized, in a bare GTK
// window too; an operator's key, held a moment, does not.)
TEST_F(Window, AConfigImportedThroughTheFileDialogWithAPathAndReturn) {
    const fs::path config = home_ / "imported.yaml";
    std::ofstream(config) << "settings:\n  global:\n    hostname: imported.example.com\n";
    const struct {
        const char* key;
        bool imported;
    } cases[] = {{"Return", true}, {"Escape", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto script = probe_script(home_, "import_dialog.js", {{"@PATH@", config.string()}, {"@KEY@", c.key}});
        auto e = env();
        e["INSTALLER_BUNDLE"] = qv_test::fixture_catalogue_path();
        auto r = qv_test::run({QV_WINDOW_PROBE_BIN, script.string()}, e, run_hangs);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        json out = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(out.is_discarded()) << r.out << r.err;
        ASSERT_FALSE(out.contains("fatal")) << out.dump() << r.err;
        std::size_t criticals = 0;
        for (auto at = r.err.find("Gtk-CRITICAL"); at != std::string::npos; at = r.err.find("Gtk-CRITICAL", at + 1))
            ++criticals;
        std::printf("import with %s: %s; Gtk-CRITICAL lines on standard error: %zu\n", c.key, out.dump().c_str(),
                    criticals);
        EXPECT_EQ(out["imported"], c.imported);
        EXPECT_EQ(out["step"], "Select Apps");
        EXPECT_EQ(out["criticalsFromTheLastKey"], 0) << r.err;
    }
}

TEST_F(Window, AStateDirectoryThatIsAFileShowsTheErrorBox) {
    std::ofstream(home_ / "file") << "x";
    auto e = env();
    e["INSTALLER_STATE_DIR"] = (home_ / "file").string();
    qv_test::Process installer({QV_INSTALLER_BIN}, qv_test::environment_with(e));
    std::string info = wait_for_window("Cannot start Quorvane Installer", harness_patience);
    EXPECT_FALSE(info.empty()) << "no error box";
    EXPECT_TRUE(window_info("Quorvane Installer").empty()) << "the application window must not open";
    installer.kill_group();
    auto r = installer.wait_for(std::chrono::seconds(60));
    EXPECT_NE(r.err.find("Cannot start: State path '" + (home_ / "file").string() +
                         "' already exists but is not a directory"),
              std::string::npos)
        << r.err;
}

TEST_F(Window, ACatalogueThatCannotBeLoadedShowsTheErrorBoxAndStopsTheStart) {
    auto e = env();
    e["INSTALLER_BUNDLE"] = (home_ / "missing.yaml").string();
    qv_test::Process installer({QV_INSTALLER_BIN}, qv_test::environment_with(e));
    std::string info = wait_for_window("Cannot start Quorvane Installer", harness_patience);
    EXPECT_FALSE(info.empty()) << "no error box";
    EXPECT_TRUE(window_info("Quorvane Installer").empty()) << "the application window must not open";
    installer.kill_group();
    auto r = installer.wait_for(std::chrono::seconds(60));
    EXPECT_NE(r.err.find("Cannot start: Failed to load bundle from file: "), std::string::npos) << r.err;
}

}  // namespace
