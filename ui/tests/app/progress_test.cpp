/*
 * Checks the JSON text built from a progress event, and the reporter that sends this text to an
 * event target through the application object. The payload cases compare whole strings, so the
 * order of members counts as well as their values. The reporter case uses a target that records
 * what it receives and can be told to fail.
 */
#include "progress/app_progress_reporter.h"

#include <mutex>

#include <gtest/gtest.h>

namespace installer_ui::progress {
namespace {

using installer_commons::context::ProgressEvent;
using installer_commons::context::ProgressStatus;

TEST(ProgressPayload, MembersInOrderAbsentOnesLeftOut) {
    // Compared as exact text: a weight of 0 is still written, while an absent weight, error or
    // detail leaves no member. Quotes and line breaks are escaped, and the byte FF, which is not
    // valid UTF-8, comes out as the replacement character EF BF BD.
    const std::pair<ProgressEvent, std::string> cases[] = {
        {{"kubeconfig", "Kubernetes Credentials Setup", ProgressStatus::pending, std::nullopt, std::nullopt, 15},
         R"({"id":"kubeconfig","name":"Kubernetes Credentials Setup","status":"pending","weight":15})"},
        {{"k8s", "Cluster", ProgressStatus::failed, "ssh: refused", "ssh: refused\n\nCaused by:\n    refused", std::nullopt},
         R"({"id":"k8s","name":"Cluster","status":"failed","error":"ssh: refused","detail":"ssh: refused\n\nCaused by:\n    refused"})"},
        {{"vm", "VMs", ProgressStatus::started}, R"({"id":"vm","name":"VMs","status":"started"})"},
        {{"vm", "VMs", ProgressStatus::completed, std::nullopt, std::nullopt, 0},
         R"({"id":"vm","name":"VMs","status":"completed","weight":0})"},
        {{"a\"b", "line\nbreak", ProgressStatus::skipped}, R"({"id":"a\"b","name":"line\nbreak","status":"skipped"})"},
        {{"bad\xff", "n", ProgressStatus::pending}, "{\"id\":\"bad\xEF\xBF\xBD\",\"name\":\"n\",\"status\":\"pending\"}"},
    };
    for (const auto& [event, json] : cases) EXPECT_EQ(progress_payload(event), json);
}

// Stands in for the window: keeps each event with its payload, or refuses it while the fail switch
// is on.
class RecordingTarget final : public app::EventTarget {
public:
    installer_commons::util::Status emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        // Refuses before recording, so a failed emit leaves no trace in the list.
        if (fail) return installer_commons::util::fail("the window is closed");
        seen.emplace_back(std::string(event), std::move(payload));
        return {};
    }
    std::mutex mutex;
    bool fail = false;
    std::vector<std::pair<std::string, std::string>> seen;
};

TEST(AppProgressReporter, EmitsInstallProgressAndSurvivesAFailedEmit) {
    auto target = std::make_shared<RecordingTarget>();
    auto app = std::make_shared<app::App>(target, nullptr, 1);
    AppProgressReporter reporter(app);
    reporter.report({"vm", "VMs", ProgressStatus::started});
    target->fail = true;
    reporter.report({"vm", "VMs", ProgressStatus::completed});  // logged, not thrown
    // Only the first report got through: the second met the failing target, and its error did not
    // come back to the caller.
    ASSERT_EQ(target->seen.size(), 1u);
    EXPECT_EQ(target->seen[0].first, "install-progress");
    EXPECT_EQ(target->seen[0].second, R"({"id":"vm","name":"VMs","status":"started"})");
}

}  // namespace
}  // namespace installer_ui::progress
