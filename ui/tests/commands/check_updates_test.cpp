// The update check against a loopback manifest server.
#include "commands/check_updates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_recorder.h"
#include "support/smtp_server.h"
#include "updates/version.h"
#include "util/log.h"

#include "../test_process.h"

namespace {

using namespace installer_ui::commands;
namespace log = installer_commons::log;

// Collects the update check's log lines as "level message" for as long as it lives. The listener
// holds a pointer to this object, so the destructor takes it off again before the members go.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() {
        log::set_listener([this](std::string_view target, log::Level level, std::string_view message) {
            // Lines of other log targets are dropped, so a test can compare the whole list
            // exactly.
            if (target != "installer_ui_lib::check_updates") return;
            std::lock_guard lock(mutex);
            lines.push_back(std::string(spdlog::level::to_string_view(level).data()) + " " + std::string(message));
        });
    }
    ~LogCapture() { log::set_listener(nullptr); }
};

// Folds both outcomes into one string for comparison: the answer as compact JSON, or the error
// text behind "error: ". The error has to be a JSON string, as the conversion throws for other
// types.
std::string text(const CommandAnswer& a) { return a ? a->dump() : "error: " + a.error().get<std::string>(); }

// Pins the running release to 2026.10.1, so the expected answers do not change with the version
// built into the program.
UpdateCheckOptions options_for(const std::string& base_url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    UpdateCheckOptions o;
    o.release_version = "2026.10.1";
    o.base_url = base_url;
    o.timeout = timeout;
    return o;
}

// An HTTP server on 127.0.0.1 that sends the status line and headers at once, then the body
// one byte every 200 ms.
class TricklingServer {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client can connect even if the thread has not
    // reached accept yet.
    TricklingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before any client came.
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            // Promises 200 bytes, but at most 101 are sent: the opening brace and 100 spaces. The
            // body therefore never completes, however long the client waits.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            // Looks at the stop flag between bytes, so the destructor waits for little more than
            // one 200 ms pause.
            for (int i = 0; i < 100 && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (::send(c, " ", 1, MSG_NOSIGNAL) != 1) break;
            }
            ::close(c);
        });
    }
    ~TricklingServer() {
        // The flag ends the sending loop and the shutdown wakes a pending accept, so both must
        // come before the join. The descriptor is closed only after it, when the thread no longer
        // uses it.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CheckUpdates, PublishedVersions) {
    qv::test::HttpRecorder server(nlohmann::json::object());
    const std::string base = server.url("/bucket/installer");
    // The download address is built from the base and names no version, so every newer manifest
    // gives the same one.
    const std::string download = base + "/latest/linux-x86_64/quorvane-installer.AppImage";
    // The running release is 2026.10.1. "2026.9.30" is older because numbers are compared by
    // value, though as text it would sort higher, and "2026.10.10" is newer. A release candidate
    // of 2026.10.1 ranks below it, while the same version with build text ranks above. Spaces and
    // a leading "v" are accepted in comparing, yet the answer repeats the published text
    // unchanged. Unknown members are ignored, but a missing, repeated or wrongly typed version is
    // an error.
    const struct {
        std::string manifest;
        std::string answer;
    } cases[] = {
        {R"({"version":"2026.10.1"})", "null"},
        {R"({"version":" v2026.10.2 "})", R"({"version":" v2026.10.2 ","download_url":")" + download + "\"}"},
        {R"({"version":"2026.10.1+build.7"})", R"({"version":"2026.10.1+build.7","download_url":")" + download + "\"}"},
        {R"({"version":"2026.10.1-rc.1"})", "null"},
        {R"({"version":"2026.10.2-rc.1"})", R"({"version":"2026.10.2-rc.1","download_url":")" + download + "\"}"},
        {R"({"version":"2026.9.30"})", "null"},
        {R"({"version":"2027.0.0","notes":{"x":[1]}})", R"({"version":"2027.0.0","download_url":")" + download + "\"}"},
        {R"({"notes":{"version":"1"},"version":"2027.0.0"})", R"({"version":"2027.0.0","download_url":")" + download + "\"}"},
        {R"(  {"version":"2026.10.10"}  )", R"({"version":"2026.10.10","download_url":")" + download + "\"}"},
        {R"({})", "error: update check failed: error decoding response body: missing field `version`"},
        {R"({"version":5})", "error: update check failed: error decoding response body: invalid type: integer `5`, expected a string"},
        {R"({"version":"2027.0.0","version":"2027.0.1"})",
         "error: update check failed: error decoding response body: duplicate field `version`"},
        {R"(["2027.0.0"])", "error: update check failed: error decoding response body: invalid type: sequence, expected struct Manifest"},
    };
    for (const auto& c : cases) {
        // Replaces the routes of the running server, so all cases share one base address.
        server.set_routes({{"GET /bucket/installer/latest/manifest.json", {{"status", 200}, {"body", c.manifest}}}});
        EXPECT_EQ(text(check_updates(false, options_for(base))), c.answer) << c.manifest;
    }
    // Two numbers only: the published text cannot be read.
    server.set_routes({{"GET /bucket/installer/latest/manifest.json", {{"status", 200}, {"body", R"({"version":"2026.11"})"}}}});
    // The same parser supplies the expected wording, so this checks that the check passes the
    // whole error chain on; the message itself is checked separately below.
    auto parser = installer_commons::updates::parse_version("2026.11");
    ASSERT_FALSE(parser);
    EXPECT_EQ(text(check_updates(false, options_for(base))),
              "error: update check failed: version from manifest: " + parser.error().chain());
    EXPECT_EQ(parser.error().message(), "invalid semver version: 2026.11");
    // Trailing text after the document, or no JSON at all.
    for (std::string body : {R"({"version":"2027.0.0"} x)", "not json"}) {
        server.set_routes({{"GET /bucket/installer/latest/manifest.json", {{"status", 200}, {"body", body}}}});
        auto answer = text(check_updates(false, options_for(base)));
        // Only the start is compared, because the rest is the JSON parser's own description of the
        // spot.
        EXPECT_TRUE(answer.starts_with("error: update check failed: error decoding response body: parse error")) << answer;
    }
}

// The body names a much newer version in both cases, so an answer that read it in spite of the
// status would stand out.
TEST(CheckUpdates, ErrorStatusesCarryTheRequestContext) {
    qv::test::HttpRecorder server(nlohmann::json::object());
    const std::string base = server.url("/b");
    const struct {
        int status;
        std::string answer;
    } cases[] = {
        {404, "error: update check failed: GET " + base + "/latest/manifest.json: HTTP status client error (404 Not Found)"},
        {503, "error: update check failed: GET " + base + "/latest/manifest.json: HTTP status server error (503 Service Unavailable)"},
    };
    for (const auto& c : cases) {
        server.set_routes({{"*", {{"status", c.status}, {"body", R"({"version":"2030.0.0"})"}}}});
        EXPECT_EQ(text(check_updates(false, options_for(base))), c.answer);
    }
    // One request for each of the two cases: a 503 is not tried again.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0]["path"], "/b/latest/manifest.json");
    EXPECT_EQ(server.requests()[0]["method"], "GET");
}

// The two parts tell apart where the limit strikes: before the response has started, the error
// names the request; once the headers are in, it speaks of reading the body.
TEST(CheckUpdates, TimeLimits) {
    // No answer within the limit: the request failed, with its context.
    {
        qv::test::HttpRecorder server(nlohmann::json{{"*", {{"status", 200}, {"delay", 60}, {"body", R"({"version":"2030.0.0"})"}}}});
        auto start = std::chrono::steady_clock::now();
        auto answer = text(check_updates(false, options_for(server.url("/b"), std::chrono::milliseconds(700))));
        // The bound lies far above the 700 ms limit, so a slow machine does not fail the test, but
        // a check that goes on waiting does.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_TRUE(answer.starts_with("error: update check failed: GET " + server.url("/b") + "/latest/manifest.json: ")) << answer;
    }
    // A body still arriving when the limit runs out: a body-reading failure, without it.
    {
        // The headers arrive at once and the body grows by a byte every 200 ms, so about three
        // spaces have followed the brace when 700 ms are over. A limit that started afresh with
        // each byte would not run out here.
        TricklingServer server;
        auto answer = text(check_updates(false, options_for(server.url(), std::chrono::milliseconds(700))));
        EXPECT_TRUE(answer.starts_with("error: update check failed: error reading response body: ")) << answer;
        EXPECT_EQ(answer.find("GET "), std::string::npos) << answer;
    }
}

// The manifest's server is a TLS peer checked against the system's trusted certificates, and a
// redirect is an answer, not followed: the check neither sends its GET to a server it cannot
// trust nor fetches a manifest from wherever a redirect points.
TEST(CheckUpdates, AnUntrustedServerAndARedirect) {
    // The certificate comes from an authority made for this test, which is not among the system's
    // trusted ones.
    qv_test::TestCa ca;
    qv::test::HttpRecorder untrusted(nlohmann::json{{"*", {{"status", 200}, {"body", R"({"version":"2030.0.0"})"}}}},
                                     ca.server_cert().string(), ca.server_key().string());
    auto answer = text(check_updates(false, options_for(untrusted.url("/b"))));
    EXPECT_TRUE(answer.starts_with("error: update check failed: GET " + untrusted.url("/b") + "/latest/manifest.json: "))
        << answer;
    // The connection ends at the certificate check, so the server never gets to see a GET.
    EXPECT_TRUE(untrusted.requests().empty());

    // The catch-all route would serve a newer version at the redirect's target, so following it
    // would give an update instead of an error. The 302 itself is taken as the answer, and its
    // body is no manifest.
    qv::test::HttpRecorder server(nlohmann::json{
        {"GET /b/latest/manifest.json", {{"status", 302}, {"headers", {{"Location", "/elsewhere/manifest.json"}}}}},
        {"*", {{"status", 200}, {"body", R"({"version":"2030.0.0"})"}}}});
    answer = text(check_updates(false, options_for(server.url("/b"))));
    EXPECT_TRUE(answer.starts_with("error: update check failed: error decoding response body: ")) << answer;
    // A single recorded request shows that the target was not fetched.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0]["path"], "/b/latest/manifest.json");
}

TEST(CheckUpdates, LogLines) {
    qv::test::HttpRecorder server(nlohmann::json{{"*", {{"status", 200}, {"body", R"({"version":"2026.10.1"})"}}}});
    LogCapture logs;
    // The first argument is the ignore-update flag; the answer is null, the same as when no newer
    // version exists, and only the log tells the two apart.
    EXPECT_EQ(text(check_updates(true, options_for(server.url("/b")))), "null");
    EXPECT_EQ(server.requests().size(), 0u);  // skipped: no request at all
    EXPECT_EQ(text(check_updates(false, options_for(server.url("/b")))), "null");
    server.set_routes({{"*", {{"status", 200}, {"body", R"({"version":"2026.10.2"})"}}}});
    EXPECT_NE(text(check_updates(false, options_for(server.url("/b")))), "null");
    std::lock_guard lock(logs.mutex);
    // One line for each of the three calls, in the order they were made.
    EXPECT_EQ(logs.lines, (std::vector<std::string>{
                              "info The version check was skipped (--ignore-update).",
                              "info no new version available",
                              "info new version available: 2026.10.2 (" + server.url("/b") +
                                  "/latest/linux-x86_64/quorvane-installer.AppImage)",
                          }));
}

// Numeric identifiers compare by value, so rc.2 comes before rc.10, and a number ranks below a
// word. With equal leading identifiers the longer list wins. Build text matters only when all
// before it is equal: "rc.9+1" stays below "rc.10", while "1.0.0+b" beats plain "1.0.0". Build
// "010" counts as 10 and beats 9.
TEST(CheckUpdates, ReleaseOrder) {
    const struct {
        std::string a, b;
        int order;  // a against b
    } cases[] = {
        {"1.0.0", "1.0.0", 0},          {"1.0.1", "1.0.0", 1},          {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-rc.1", "1.0.0-rc", 1}, {"1.0.0-1", "1.0.0-alpha", -1},
        {"1.0.0+b", "1.0.0", 1},        {"1.0.0+2", "1.0.0+10", -1},    {"1.0.0+b.1", "1.0.0+b", 1},
        {"1.0.0+1", "1.0.0+a", -1},     {"1.0.0+010", "1.0.0+9", 1},    {"1.0.0-rc+z", "1.0.0", -1},
        // Build identifiers with leading zeros count by value, not by length.
        {"1.0.0+0010", "1.0.0+20", -1}, {"1.0.0+01", "1.0.0+1", 0},     {"1.0.0-rc.9+1", "1.0.0-rc.10", -1},
    };
    for (const auto& c : cases) {
        auto a = installer_commons::util::SemVer::parse(c.a), b = installer_commons::util::SemVer::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        auto order = compare_with_build(*a, *b);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 to match the table.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
}

// The application's own flag, through installer-invoke: null and nothing fetched.
TEST(CheckUpdatesInvoke, TheIgnoreUpdateFlag) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it has
    // made.
    char tmpl[] = "/tmp/qv-updates-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto r = qv_test::run({QV_INVOKE_BIN, "--ignore-update", "check_updates"}, {{"INSTALLER_STATE_DIR", tmpl}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The answer alone goes to standard output; the log line is looked for in the error stream.
    EXPECT_EQ(r.out, "null\n");
    EXPECT_NE(r.err.find("installer_ui_lib::check_updates: The version check was skipped (--ignore-update)."), std::string::npos)
        << r.err;
    std::filesystem::remove_all(tmpl);
}

TEST(CheckUpdates, AddressesAndBuiltInRelease) {
    EXPECT_EQ(manifest_url("https://b.example/i"), "https://b.example/i/latest/manifest.json");
    EXPECT_EQ(download_url("https://b.example/i"), "https://b.example/i/latest/linux-x86_64/quorvane-installer.AppImage");
    // The running release goes through the same parser as published versions, so the built-in text
    // must be readable by it.
    EXPECT_TRUE(installer_commons::updates::parse_version(built_in_release_version()));
    EXPECT_TRUE(built_in_update_bucket_url().starts_with("https://"));
    // The addresses above put "/latest" straight after the base, so the built-in base has to come
    // without a closing slash.
    EXPECT_FALSE(built_in_update_bucket_url().ends_with("/"));
}

}  // namespace
