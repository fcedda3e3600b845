/*
 * Checks how a telemetry event is turned into the text fields of a data-lake record, and how
 * DatalakeSink posts that record and reports the outcome. The sink tests send to a test HTTP
 * server that answers with a chosen status or delay, while a log listener gathers the sink's own
 * lines. Assertions then look at the requests received and the lines logged. The tests take no
 * result from send, so the log is where they tell delivery, refusal and failure apart, and the
 * capture has to exist before the first send.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/http_recorder.h"
#include "telemetry/datalake.h"
#include "util/log.h"

using namespace installer_commons;
using telemetry::DatalakeSink;
using telemetry::TelemetryEvent;
using telemetry::TelemetryEventKind;
using ::testing::HasSubstr;

namespace {

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() {
        // The listener is global and holds `this`, so the capture must outlive each send it is
        // meant to observe.
        log::set_listener([this](std::string_view target, log::Level level, std::string_view message) {
            // Lines of other log targets are dropped, which lets the tests assert exact counts.
            if (target != "installer_commons::telemetry::datalake") return;
            std::lock_guard lock(mutex);
            // Each entry is the level name, a blank and the message, as in "warning Failed to
            // ...".
            lines.push_back(std::string(spdlog::level::to_string_view(level).data()) + " " + std::string(message));
        });
    }
    // Runs before the members are destroyed, so no later log call reaches a dead mutex or vector.
    ~LogCapture() { log::set_listener(nullptr); }
};

}  // namespace

TEST(TelemetryData, PresentFieldsAsTextsInByteOrder) {
    TelemetryEvent e;
    // An unset installer_version still appears as a text, whereas unset optionals and empty lists
    // get no key at all.
    EXPECT_EQ(telemetry::telemetry_data(e).dump(), R"({"installer_version":""})");
    e.deployment_id = "d-1";
    e.vm_count = 5;
    e.install_kind = "full_install";
    e.bundles = {{"Mail", "1.2.0"}};
    e.dependencies = {{"dep", std::nullopt}};
    // The failed step has a duration and a category and the skipped one neither, so the second
    // object must lack both keys.
    e.steps = {{"vm", "Provision Virtual Machines", telemetry::StepOutcome::failed, 12, "vm_provisioning"},
               {"k8s", "K", telemetry::StepOutcome::skipped, std::nullopt, std::nullopt}};
    e.validation_errors = {"a"};
    // Values are strings throughout: the count 5 becomes "5", and a list becomes JSON text inside
    // a string, hence the escaped quotes. Keys are sorted inside the nested objects too, which
    // puts duration_ms before id.
    EXPECT_EQ(telemetry::telemetry_data(e).dump(),
              R"({"bundles":"[{\"name\":\"Mail\",\"version\":\"1.2.0\"}]","dependencies":"[{\"name\":\"dep\"}]",)"
              R"("deployment_id":"d-1","install_kind":"full_install","installer_version":"",)"
              R"("steps":"[{\"duration_ms\":12,\"error_category\":\"vm_provisioning\",\"id\":\"vm\",\"name\":\"Provision Virtual Machines\",\"outcome\":\"failed\"},)"
              R"({\"id\":\"k8s\",\"name\":\"K\",\"outcome\":\"skipped\"}]",)"
              R"("validation_errors":"[\"a\"]","vm_count":"5"})");
}

TEST(DatalakeSink, PostsOneRecordToTheEventsPath) {
    qv::test::HttpRecorder server(nlohmann::json{{"*", {{"status", 202}}}});
    LogCapture logs;
    // Surrounding blanks, the path and the query of the given address must all disappear: only its
    // scheme, host and port carry over into the events URL.
    DatalakeSink sink("  " + server.url("/some/base?x=1") + " ");
    EXPECT_EQ(sink.events_url(), server.url("/api/data-lake/v2/events"));
    TelemetryEvent e;
    e.deployment_id = "dep";
    sink.send(e, TelemetryEventKind::failed);
    sink.send(e, TelemetryEventKind::complete);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/data-lake/v2/events");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    // ordered_json keeps the keys as they were sent; plain json would sort them and the order
    // check below would be meaningless.
    auto body = nlohmann::ordered_json::parse(requests[0]["body"].get<std::string>());
    ASSERT_EQ(body["records"].size(), 1u);
    const auto& record = body["records"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "context_app_name", "time_triggered", "time_sent", "data"}));
    EXPECT_EQ(record["name"], "installer.installation_failed");
    EXPECT_EQ(record["context_app_name"], "installer");
    EXPECT_EQ(record["id"].get<std::string>().size(), 36u);
    // Equality is allowed because both times may fall on the same clock tick.
    EXPECT_LE(record["time_triggered"].get<std::uint64_t>(), record["time_sent"].get<std::uint64_t>());
    EXPECT_EQ(record["data"]["deployment_id"], "dep");
    auto second = nlohmann::json::parse(requests[1]["body"].get<std::string>());
    EXPECT_NE(second["records"][0]["id"], record["id"]);
    EXPECT_EQ(second["records"][0]["name"], "installer.installation_complete");
    ASSERT_EQ(logs.lines.size(), 2u);
    EXPECT_EQ(logs.lines[0], "info Telemetry event delivered to " + sink.events_url() + " (202 Accepted)");
}

TEST(DatalakeSink, RefusalsAndFailuresAreOneLogLineEach) {
    LogCapture logs;
    {
        qv::test::HttpRecorder server(nlohmann::json{{"*", {{"status", 500}}}});
        DatalakeSink sink(server.url());
        sink.send(TelemetryEvent{}, TelemetryEventKind::canceled);
        ASSERT_EQ(logs.lines.size(), 1u);
        EXPECT_EQ(logs.lines[0], "warning Telemetry collector at " + sink.events_url() +
                                     " returned non-success status 500 Internal Server Error");
    }
    {
        qv::test::HttpRecorder server(nlohmann::json{{"*", {{"status", 200}, {"delay", 2}}}});
        // The 300 ms limit runs out before the delayed answer, so there is no status to report and
        // the line ends in a cause, which is left unchecked.
        DatalakeSink sink(server.url(), std::chrono::milliseconds(300));
        sink.send(TelemetryEvent{}, TelemetryEventKind::complete);
        ASSERT_EQ(logs.lines.size(), 2u);
        EXPECT_THAT(logs.lines[1], HasSubstr("warning Failed to deliver telemetry event to " + sink.events_url() + ": "));
    }
}
