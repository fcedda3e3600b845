#include <gtest/gtest.h>

#include <vector>

#include "context/progress.h"
#include "util/error.h"

using namespace installer_commons;
using context::ProgressEvent;
using context::ProgressStatus;

namespace {
struct Recorder : context::ProgressReporter {
    std::vector<ProgressEvent> events;
    void report(ProgressEvent e) override { events.push_back(std::move(e)); }
};
}  // namespace

TEST(Progress, JsonKeysInOrderAndOnlyWhenPresent) {
    EXPECT_EQ(context::progress_event_json({"vm", "Provision Virtual Machines", ProgressStatus::started}).dump(),
              R"({"id":"vm","name":"Provision Virtual Machines","status":"started"})");
    EXPECT_EQ(context::progress_event_json({"k8s", "Kubernetes Cluster Provisioning", ProgressStatus::pending, {}, {}, 2760}).dump(),
              R"({"id":"k8s","name":"Kubernetes Cluster Provisioning","status":"pending","weight":2760})");
    EXPECT_EQ(context::progress_event_json({"b", "B", ProgressStatus::pending, {}, {}, 0}).dump(),
              R"({"id":"b","name":"B","status":"pending","weight":0})");
    EXPECT_EQ(context::progress_event_json({"b", "B", ProgressStatus::failed, "e", "d", std::nullopt}).dump(),
              R"({"id":"b","name":"B","status":"failed","error":"e","detail":"d"})");
    EXPECT_EQ(context::progress_status_text(ProgressStatus::skipped), "skipped");
    EXPECT_EQ(context::progress_status_text(ProgressStatus::completed), "completed");
}

TEST(Progress, ReportHandsEventsOnInOrder) {
    Recorder r;
    context::report_progress(r, "vm", "VM", ProgressStatus::started);
    context::report_progress(r, "vm", "VM", ProgressStatus::failed, "boom", "boom\n\nCaused by:\n    io");
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].error, "boom");
    EXPECT_FALSE(r.events[1].weight.has_value());
}

TEST(ErrorDebugText, CausesListedAsTheFailedEventShowsThem) {
    EXPECT_EQ(util::Error("only").debug(), "only");
    EXPECT_EQ(util::Error("io").context("outer").debug(), "outer\n\nCaused by:\n    io");
    EXPECT_EQ(util::Error("c\nsecond line").context("b").context("a").debug(),
              "a\n\nCaused by:\n    0: b\n    1: c\n       second line");
    EXPECT_EQ(util::Error("x\ny").context("a").debug(), "a\n\nCaused by:\n    x\n    y");
}
