// The run loop over a real state directory: what meta.yaml holds after each kind of run, and
// what a later process (a new installer over the same directory) makes of it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "context/store/file_store.h"
#include "installer/installer.h"
#include "installer/installer_fakes.h"
#include "support/temp_dir.h"

using namespace installer_commons;
using runloop_test::Harness;

namespace {

namespace fs = std::filesystem;

using qv_test::TempDir;

using qv_test::read_text;

// A harness whose store is a FileStore over `dir`, with the run of an earlier process (if any)
// adopted as the installer builder adopts it.
std::unique_ptr<Harness> process_over(const fs::path& dir) {
    auto h = std::make_unique<Harness>();
    auto store = std::make_shared<context::store::FileStore>(dir);
    auto loaded = store->load();
    EXPECT_TRUE(loaded) << loaded.error().chain();
    if (loaded && *loaded) {
        h->installer.context.state = (*loaded)->data;
        h->installer.context.completed_steps_hashes = (*loaded)->completed_steps_hashes;
    }
    h->installer.store = store;
    return h;
}

context::Meta meta_of(const fs::path& dir) {
    auto meta = context::read_meta(read_text(dir / "meta.yaml"));
    EXPECT_TRUE(meta) << meta.error().chain();
    return meta ? *meta : context::Meta{};
}

std::vector<std::string> runs(const std::vector<std::string>& journal) {
    std::vector<std::string> out;
    for (const auto& line : journal)
        if (line.starts_with("run ") || line.starts_with("completed ") || line.starts_with("failed ")) out.push_back(line);
    return out;
}

const std::string module_a = "11111111-1111-4111-8111-111111111111";
const std::string module_b = "22222222-2222-4222-8222-222222222222";

TEST(RunLoopOverAStateDirectory, ARerunAfterAFailedThirdStepSkipsTheFirstTwo) {
    TempDir dir;
    {
        auto h = process_over(dir.path);
        h->exec("kubeconfig").failure = util::Error("kubeconfig fetch failed");
        EXPECT_EQ(h->run(), "Failed to install: kubeconfig setup: kubeconfig fetch failed");
        auto meta = meta_of(dir.path);
        EXPECT_EQ(meta.status, context::RunStatus::failed);
        EXPECT_EQ(meta.completed_steps_hashes, (context::StepHashes{{"k8s", "fp-k8s"}, {"vm", "fp-vm"}}));
        EXPECT_TRUE(fs::exists(dir.path / "config.yaml"));
    }
    {
        auto h = process_over(dir.path);
        EXPECT_EQ(h->run(), "");
        EXPECT_EQ(runs(h->take_journal()),
                  (std::vector<std::string>{"completed vm", "completed k8s", "run kubeconfig", "completed kubeconfig",
                                            "run bundle", "completed " + module_a, "completed " + module_b}));
        auto meta = meta_of(dir.path);
        EXPECT_EQ(meta.status, context::RunStatus::completed);
        EXPECT_TRUE(meta.completed_steps_hashes.empty());
        EXPECT_EQ(read_text(dir.path / "meta.yaml").find("completed_steps_hashes"), std::string::npos);
        const auto steps = h->installer.telemetry.snapshot().steps;
        ASSERT_EQ(steps.size(), 4u);
        EXPECT_EQ(steps[0].outcome, telemetry::StepOutcome::skipped);
        EXPECT_EQ(steps[1].outcome, telemetry::StepOutcome::skipped);
        EXPECT_EQ(steps[2].outcome, telemetry::StepOutcome::completed);
    }
}

TEST(RunLoopOverAStateDirectory, AChangedInputIsRefusedAndTheRunIsNotMarkedFailed) {
    TempDir dir;
    {
        auto h = process_over(dir.path);
        h->exec("k8s").failure = util::Error("playbook failed");
        EXPECT_NE(h->run(), "");
    }
    const std::string failed_run = read_text(dir.path / "meta.yaml");
    {
        auto h = process_over(dir.path);
        h->exec("vm").fingerprint_ = "fp-vm-with-another-ssh-user";
        EXPECT_EQ(h->run(),
                  "Failed to install: vm provisioning: Executor 'Provision Virtual Machines' already completed in a "
                  "previous run but the configuration has changed. Completed steps cannot be re-run automatically. "
                  "Please use old values or remove the state directory for fresh installation.");
        EXPECT_EQ(runs(h->take_journal()).size(), 1u);  // the failed event only; nothing ran
    }
    // The save before the executors is the last write: in progress, the old fingerprints kept.
    auto meta = meta_of(dir.path);
    EXPECT_EQ(meta.status, context::RunStatus::in_progress);
    EXPECT_EQ(meta.completed_steps_hashes, (context::StepHashes{{"vm", "fp-vm"}}));
    EXPECT_NE(read_text(dir.path / "meta.yaml"), failed_run);
}

TEST(RunLoopOverAStateDirectory, AnEmptyStepSetSavesAndMarksTheRunCompleted) {
    TempDir dir;
    auto h = process_over(dir.path);
    h->steps({});
    EXPECT_EQ(h->run(), "");
    EXPECT_EQ(meta_of(dir.path).status, context::RunStatus::completed);
    EXPECT_NE(read_text(dir.path / "config.yaml").find("install_steps: []"), std::string::npos)
        << read_text(dir.path / "config.yaml");
}

// An executor's error keeps its causes all the way to the failed event: the event's text is
// the outermost message, its detail lists the I/O cause, and the answer carries the message
// only, behind the stage's prefix.
TEST(RunLoopOverAStateDirectory, AFailedStoreWriteKeepsItsCauseInTheFailedEvent) {
    TempDir dir;
    std::ofstream(dir.path / "blocker") << "a file where a folder should be";
    auto h = process_over(dir.path);
    h->exec("k8s").on_execute = [&](context::InstallContext& context) {
        context::store::FileStore elsewhere(dir.path / "blocker" / "state");
        auto saved = elsewhere.save_config(context);
        ASSERT_FALSE(saved);
        h->exec("k8s").failure = saved.error();
    };
    const std::string message = "Failed to create state directory '" + (dir.path / "blocker" / "state").string() + "'";
    EXPECT_EQ(h->run(), "Failed to install: kubernetes provisioning: " + message);
    const context::ProgressEvent* failed = nullptr;
    for (const auto& e : h->reporter->events)
        if (e.status == context::ProgressStatus::failed) failed = &e;
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, message);
    ASSERT_TRUE(failed->detail);
    EXPECT_TRUE(failed->detail->starts_with(message + "\n\nCaused by:\n    ")) << *failed->detail;
    EXPECT_NE(failed->detail->find("Not a directory"), std::string::npos) << *failed->detail;
    EXPECT_EQ(meta_of(dir.path).status, context::RunStatus::failed);
}

}  // namespace
