/*
 * Checks the order in which a run asks the store, announces steps, executes them and saves,
 * together with the answer, telemetry and logs it leaves. A table of cases covers the outcomes of
 * a single run, and separate tests cover reruns, saving from inside a step, error texts and
 * durations. In a real run the state is saved once before any executor and again after each one
 * that completes. The fingerprints gathered that way decide on a later attempt whether a step is
 * skipped, refused or run.
 */
#include "installer/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "installer/installer_fakes.h"
#include "installer/utils/ssh/log_capture.h"

using namespace installer_commons;
using runloop_test::Harness;

namespace {

// These two ids must equal the module ids that the harness gives its bundle executor.
const std::string module_a = "11111111-1111-4111-8111-111111111111";
const std::string module_b = "22222222-2222-4222-8222-222222222222";
// The bare text appears in the failed event. The answer puts "Failed to install: vm provisioning:
// " in front of it.
const std::string refusal_vm =
    "Executor 'Provision Virtual Machines' already completed in a previous run but the configuration has changed. "
    "Completed steps cannot be re-run automatically. Please use old values or remove the state directory for fresh "
    "installation.";
const std::string refusal_bundle =
    "Executor 'Bundle' already completed in a previous run but the configuration has changed. Completed steps cannot "
    "be re-run automatically. Please use old values or remove the state directory for fresh installation.";
// Must match the text that RecordingStore returns from its failing calls.
const std::string store_failure = "Failed to write meta file '/state/meta.yaml'";

using Lines = std::vector<std::string>;

// Joins fixed blocks and single lines into one expected journal, so that a case spells out just
// what is special about it.
Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Built from module_a and module_b, which must stay defined above it, since globals in one file
// are initialised in the order of their definition.
const Lines pending_all = {"pending vm 600",         "pending k8s 2760",          "pending kubeconfig 30",
                           "pending " + module_a + " 120", "pending " + module_b + " 0"};
// The outer two lines come from the loop and the middle one from the executor, so the order shows
// that "started" is sent before the work begins.
const Lines run_vm = {"started vm", "run vm", "completed vm"};
const Lines run_k8s = {"started k8s", "run k8s", "completed k8s"};
const Lines run_kubeconfig = {"started kubeconfig", "run kubeconfig", "completed kubeconfig"};
// Here "run bundle" comes first, because the executor sends its own events once it is running and
// the loop adds none around it.
const Lines run_bundle = {"run bundle", "started " + module_a, "completed " + module_a, "started " + module_b,
                          "completed " + module_b};
// Sorted by id and not by the order of completion, as hashes_text prints them.
const std::string all_hashes = "{bundle=fp-bundle,k8s=fp-k8s,kubeconfig=fp-kubeconfig,vm=fp-vm}";

// "vm completed timed", "vm skipped", "k8s failed kubernetes_provisioning timed".
Lines telemetry_lines(const telemetry::TelemetryEvent& event) {
    Lines out;
    for (const auto& s : event.steps) {
        std::string line = s.id + " " + std::string(telemetry::step_outcome_text(s.outcome));
        if (s.error_category) line += " " + *s.error_category;
        // Only the presence of a duration is noted, as its value differs from run to run. Steps
        // that were skipped or refused have none because they never ran.
        if (s.duration_ms) line += " timed";
        out.push_back(line);
    }
    return out;
}

// One row of the table: how to prepare a fresh harness, and everything that the run must leave
// behind. An empty answer stands for success.
struct RunCase {
    const char* name;
    std::function<void(Harness&)> setup;
    Lines journal;
    std::string answer;
    Lines telemetry;
    // Holds the executor's name and not its id. The default lets the successful cases leave it
    // out.
    std::optional<std::string> failed_step = std::nullopt;
};

}  // namespace

// Each journal is compared whole, so an extra or missing store call fails the case. On success it
// ends with "mark_completed {}", the fingerprints having been cleared by then. A skipped step
// gives a completed event but no save of its own. A refused step ends the run with neither a save
// nor a "mark_failed" after it, so the earlier state stays as it was.
TEST(InstallRunLoop, EventsRunsStoreCallsAndTelemetry) {
    const RunCase cases[] = {
        {"every executor runs",
         [](Harness&) {},
         cat({{"has_state"}, pending_all, {"save {}"}, run_vm, {"save {vm=fp-vm}"}, run_k8s,
              {"save {k8s=fp-k8s,vm=fp-vm}"}, run_kubeconfig, {"save {k8s=fp-k8s,kubeconfig=fp-kubeconfig,vm=fp-vm}"},
              run_bundle, {"save " + all_hashes, "mark_completed {}"}}),
         "",
         {"vm completed timed", "k8s completed timed", "kubeconfig completed timed", "bundle completed timed"}},
        {"an empty step set saves and completes",
         [](Harness& h) { h.steps({}); },
         {"has_state", "save {}", "mark_completed {}"},
         "",
         {}},
        {"a matching fingerprint skips the executor and reports its steps completed",
         [](Harness& h) { h.installer.context.completed_steps_hashes = {{"vm", "fp-vm"}}; },
         cat({{"has_state"}, pending_all, {"save {vm=fp-vm}", "completed vm"}, run_k8s,
              {"save {k8s=fp-k8s,vm=fp-vm}"}, run_kubeconfig, {"save {k8s=fp-k8s,kubeconfig=fp-kubeconfig,vm=fp-vm}"},
              run_bundle, {"save " + all_hashes, "mark_completed {}"}}),
         "",
         {"vm skipped", "k8s completed timed", "kubeconfig completed timed", "bundle completed timed"}},
        {"a changed fingerprint refuses without touching the store",
         [](Harness& h) { h.installer.context.completed_steps_hashes = {{"vm", "fp-old"}}; },
         cat({{"has_state"}, pending_all, {"save {vm=fp-old}", "failed vm: " + refusal_vm}}),
         "Failed to install: vm provisioning: " + refusal_vm,
         {"vm failed vm_provisioning"},
         "Provision Virtual Machines"},
        {"a disabled executor without a fingerprint is omitted silently",
         [](Harness& h) { h.exec("kubeconfig").is_enabled = false; },
         cat({{"has_state", "pending vm 600", "pending k8s 2760", "pending " + module_a + " 120",
               "pending " + module_b + " 0", "save {}"},
              run_vm, {"save {vm=fp-vm}"}, run_k8s, {"save {k8s=fp-k8s,vm=fp-vm}"}, run_bundle,
              {"save {bundle=fp-bundle,k8s=fp-k8s,vm=fp-vm}", "mark_completed {}"}}),
         "",
         {"vm completed timed", "k8s completed timed", "kubeconfig skipped", "bundle completed timed"}},
        {"a disabled executor that completed before is planned and skipped",
         [](Harness& h) {
             // Being disabled is not enough to drop the step here. With a recorded fingerprint it
             // is announced as pending and later reported completed, where the case above leaves
             // it out of the plan.
             h.exec("kubeconfig").is_enabled = false;
             h.installer.context.completed_steps_hashes = {{"kubeconfig", "fp-kubeconfig"}};
         },
         cat({{"has_state"}, pending_all, {"save {kubeconfig=fp-kubeconfig}"}, run_vm,
              {"save {kubeconfig=fp-kubeconfig,vm=fp-vm}"}, run_k8s,
              {"save {k8s=fp-k8s,kubeconfig=fp-kubeconfig,vm=fp-vm}", "completed kubeconfig"}, run_bundle,
              {"save " + all_hashes, "mark_completed {}"}}),
         "",
         {"vm completed timed", "k8s completed timed", "kubeconfig skipped", "bundle completed timed"}},
        {"a failing executor marks the run failed, also when that mark fails",
         [](Harness& h) {
             // The inner "exit status 2" appears in neither the event nor the answer, as both use
             // the outermost message.
             h.exec("k8s").failure = util::Error("Ansible playbook failed", util::Error("exit status 2"));
             // The second failure must not hide the first: the answer still names the playbook
             // error.
             h.store->fail_mark_failed = true;
         },
         cat({{"has_state"}, pending_all, {"save {}"}, run_vm, {"save {vm=fp-vm}", "started k8s", "run k8s"},
              {"failed k8s: Ansible playbook failed", "mark_failed {vm=fp-vm}"}}),
         "Failed to install: kubernetes provisioning: Ansible playbook failed",
         {"vm completed timed", "k8s failed kubernetes_provisioning timed"},
         "Kubernetes Cluster Provisioning"},
        {"a failing mark of completion is a state-store failure",
         [](Harness& h) { h.store->fail_mark_completed = true; },
         cat({{"has_state"}, pending_all, {"save {}"}, run_vm, {"save {vm=fp-vm}"}, run_k8s,
              {"save {k8s=fp-k8s,vm=fp-vm}"}, run_kubeconfig, {"save {k8s=fp-k8s,kubeconfig=fp-kubeconfig,vm=fp-vm}"},
              run_bundle, {"save " + all_hashes, "mark_completed {}"}}),
         "Failed to install: state store: " + store_failure,
         {"vm completed timed", "k8s completed timed", "kubeconfig completed timed", "bundle completed timed"}},
        {"a failing first save ends the run before any executor",
         [](Harness& h) { h.store->fail_save_number = 1; },
         cat({{"has_state"}, pending_all, {"save {}"}}),
         "Failed to install: state store: " + store_failure,
         {}},
        {"a failing save after a step ends the run after its completed event",
         [](Harness& h) { h.store->fail_save_number = 2; },
         cat({{"has_state"}, pending_all, {"save {}"}, run_vm, {"save {vm=fp-vm}"}}),
         "Failed to install: state store: " + store_failure,
         {"vm completed timed"}},
        {"an executor with its own progress gets no failed event from the loop",
         [](Harness& h) {
             h.steps({"bundle"});
             // The failure strikes at the first module, so the second is announced but never
             // started. The loop still calls mark_failed although it sends no event itself.
             h.exec("bundle").failure = util::Error("Failed to install Helm chart 'alpha': timed out");
         },
         {"has_state", "pending " + module_a + " 120", "pending " + module_b + " 0", "save {}", "run bundle",
          "started " + module_a, "failed " + module_a + ": Failed to install Helm chart 'alpha': timed out",
          "mark_failed {}"},
         "Failed to install: product install: Failed to install Helm chart 'alpha': timed out",
         {"bundle failed product_install timed"},
         "Bundle"},
        {"a refused executor with its own progress is reported failed under its own id",
         [](Harness& h) {
             h.steps({"bundle"});
             // Differs from the executor's "fp-bundle", so the loop refuses before the executor
             // can report anything. That is why the failed line carries the id "bundle", for which
             // no pending line was sent.
             h.installer.context.completed_steps_hashes = {{"bundle", "fp-old"}};
         },
         {"has_state", "pending " + module_a + " 120", "pending " + module_b + " 0", "save {bundle=fp-old}",
          "failed bundle: " + refusal_bundle},
         "Failed to install: product install: " + refusal_bundle,
         {"bundle failed product_install"},
         "Bundle"},
        {"executors outside the step set are neither planned nor run, stored fingerprints or not",
         [](Harness& h) {
             h.steps({"kubeconfig", "bundle"});
             // Either value would cause a refusal if its step were part of the run. Outside the
             // step set they are not compared, and each save carries them along unchanged.
             h.installer.context.completed_steps_hashes = {{"k8s", "fp-old"}, {"vm", "fp-old"}};
         },
         cat({{"has_state", "pending kubeconfig 30", "pending " + module_a + " 120", "pending " + module_b + " 0",
               "save {k8s=fp-old,vm=fp-old}"},
              run_kubeconfig, {"save {k8s=fp-old,kubeconfig=fp-kubeconfig,vm=fp-old}"}, run_bundle,
              {"save {bundle=fp-bundle,k8s=fp-old,kubeconfig=fp-kubeconfig,vm=fp-old}", "mark_completed {}"}}),
         "",
         {"kubeconfig completed timed", "bundle completed timed"}},
        {"an executor whose id is no install step never takes part",
         [](Harness& h) {
             h.steps({"vm"});
             // Enabled and with a step to announce, yet it gets no event, no run and no telemetry
             // entry, whereas a disabled executor is at least recorded as skipped.
             h.add("extra", "Extra", {{"extra", "Extra", 5}});
         },
         cat({{"has_state", "pending vm 600", "save {}"}, run_vm, {"save {vm=fp-vm}", "mark_completed {}"}}),
         "",
         {"vm completed timed"}},
        {"an executor without steps plans nothing and skips silently",
         [](Harness& h) {
             h.steps({"vm", "k8s"});
             // With no steps there is nothing to announce and nothing to report as completed. Only
             // the telemetry still shows that vm was skipped.
             h.exec("vm").steps_.clear();
             h.installer.context.completed_steps_hashes = {{"vm", "fp-vm"}};
         },
         cat({{"has_state", "pending k8s 2760", "save {vm=fp-vm}"}, run_k8s,
              {"save {k8s=fp-k8s,vm=fp-vm}", "mark_completed {}"}}),
         "",
         {"vm skipped", "k8s completed timed"}},
        {"the mock flag as a JSON string runs the real install",
         [](Harness& h) {
             h.steps({"vm"});
             // The journal has "has_state", "save" and "run vm", none of which appear in a mock
             // run.
             h.config["autoFilledWithMockData"] = "true";
         },
         cat({{"has_state", "pending vm 600", "save {}"}, run_vm, {"save {vm=fp-vm}", "mark_completed {}"}}),
         "",
         {"vm completed timed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that fingerprints, save counts and telemetry do not leak
        // into the next one.
        Harness h;
        // Must come before run(), which reads the document, the fingerprints and the executors'
        // knobs.
        c.setup(h);
        EXPECT_EQ(h.run(), c.answer);
        EXPECT_EQ(h.take_journal(), c.journal);
        const auto event = h.installer.telemetry.snapshot();
        EXPECT_EQ(telemetry_lines(event), c.telemetry);
        EXPECT_EQ(event.failed_step, c.failed_step);
        // None of these runs, failing or not, may ask for a pause.
        EXPECT_TRUE(h.pauses.empty());
    }
}

// The document has to be parsed before anything in the context is replaced. If the order were
// turned round, a bad document would leave a half-changed context behind.
TEST(InstallRunLoop, AnInvalidDocumentTouchesNothing) {
    Harness h;
    // Differs from the "test" in the harness document, so a partial takeover of the settings would
    // show.
    h.installer.context.config.settings.name = "kept";
    const auto* reporter_before = h.installer.context.progress_reporter.get();
    const auto* ssh_before = h.installer.context.ssh_manager.get();
    // Replaces the whole document, so the "settings" that the harness supplied are gone.
    h.config = {{"install_steps", {"vm"}}};
    EXPECT_EQ(h.run(), "Failed to parse config: missing field `settings`");
    h.config = nlohmann::json::array({1});
    // A search that may match only at position 0 is a test for a prefix. The rest of the message
    // is left open here.
    EXPECT_EQ(h.run().rfind("Failed to parse config: ", 0), 0u);
    // Even "has_state" is missing, so both documents were rejected before the store was asked.
    EXPECT_TRUE(h.take_journal().empty());
    EXPECT_EQ(h.installer.context.config.settings.name, "kept");
    EXPECT_EQ(h.installer.context.progress_reporter.get(), reporter_before);
    EXPECT_EQ(h.installer.context.ssh_manager.get(), ssh_before);
}

TEST(InstallRunLoop, TheContextKeepsTheNewDocumentReporterAndFingerprints) {
    Harness h;
    h.steps({"vm", "k8s"});
    h.config["settings"]["ssh"] = {
        {"user", "root"}, {"public_key", {{"path", "/keys/id_rsa.pub"}}}, {"private_key", {{"path", "/keys/id_rsa"}}}};
    // The run has to fail, because a successful one clears the fingerprints that are checked at
    // the end.
    h.exec("k8s").failure = util::Error("boom");
    // The manager before the run knows no SSH settings. (Its address says nothing: the new
    // one may be made where the old one was.)
    ASSERT_NE(h.installer.context.ssh_manager, nullptr);
    EXPECT_FALSE(h.installer.context.ssh_manager->ssh_config().has_value());
    EXPECT_EQ(h.run(), "Failed to install: kubernetes provisioning: boom");

    const auto& context = h.installer.context;
    EXPECT_EQ(context.config.settings.name, "test");
    // The step names in the document arrive as enum values.
    EXPECT_EQ(context.config.install_steps, (config::InstallSteps{config::InstallStep::vm, config::InstallStep::k8s}));
    EXPECT_EQ(context.progress_reporter, h.reporter);
    ASSERT_NE(context.ssh_manager, nullptr);
    // An assertion that stops the test, since the next line reads through the optional.
    ASSERT_TRUE(context.ssh_manager->ssh_config().has_value());
    EXPECT_EQ(context.ssh_manager->ssh_config()->user, "root");
    // Only the step that completed is recorded. The failed k8s leaves no fingerprint and will
    // therefore run again on the next attempt.
    EXPECT_EQ(context.completed_steps_hashes, (context::StepHashes{{"vm", "fp-vm"}}));
}

TEST(InstallRunLoop, AStepSavesTheStateThroughTheStoreWhileTheRunLasts) {
    Harness h;
    h.steps({"vm", "k8s"});
    // The outer optional tells whether the step ran at all, the status inside it whether the save
    // worked.
    std::optional<util::Status> saved;
    h.exec("k8s").on_execute = [&](context::InstallContext& context) {
        // Checked first because calling an empty function object would throw. A failure here
        // leaves just the lambda, which is why saved is checked again after the run.
        ASSERT_TRUE(context.save_run_state);
        saved = context.save_run_state(context);
    };
    EXPECT_EQ(h.run(), "");
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->has_value());
    // The save made from inside k8s shows only vm, because the loop adds the fingerprint of a step
    // after that step has completed.
    EXPECT_EQ(h.take_journal(),
              cat({{"has_state", "pending vm 600", "pending k8s 2760", "save {}"}, run_vm,
                   {"save {vm=fp-vm}", "started k8s", "run k8s", "save {vm=fp-vm}", "completed k8s",
                    "save {k8s=fp-k8s,vm=fp-vm}", "mark_completed {}"}}));
    // Nothing outside a run saves through it.
    EXPECT_FALSE(h.installer.context.save_run_state);

    // A store failure reaches the step as its own error value.
    h.store->fail_save_number = 7;  // the initial save and the one after vm come first
    // The first run made four saves: the initial one, one after vm, one from inside k8s and one
    // after k8s. The second run adds numbers 5 and 6 before the step makes the seventh.
    h.exec("k8s").on_execute = [&](context::InstallContext& context) { saved = context.save_run_state(context); };
    h.run();
    ASSERT_TRUE(saved.has_value());
    // The run's own answer is not looked at, because this lambda keeps the failure to itself
    // instead of passing it on.
    ASSERT_FALSE(saved->has_value());
    EXPECT_EQ(saved->error().message(), store_failure);
}

TEST(InstallRunLoop, AFailedEventCarriesThePlainTextAndTheDebugText) {
    Harness h;
    h.steps({"kubeconfig"});
    h.exec("kubeconfig").failure =
        util::Error("Failed to fetch kubeconfig", util::Error("ssh: exit status 1", util::Error("no such file")));
    h.run();
    // The failed event is the last one of the run, as mark_failed goes to the store and not to the
    // reporter.
    const auto& failed = h.reporter->events.back();
    EXPECT_EQ(failed.status, context::ProgressStatus::failed);
    EXPECT_EQ(failed.id, "kubeconfig");
    EXPECT_EQ(failed.name, "Kubernetes Credentials Setup");
    // The short text is the outermost message alone, while the detail below lists the causes from
    // the outside in, numbered from 0.
    EXPECT_EQ(failed.error, "Failed to fetch kubeconfig");
    EXPECT_EQ(failed.detail,
              "Failed to fetch kubeconfig\n\nCaused by:\n    0: ssh: exit status 1\n    1: no such file");
    // The weight belongs to the pending event and is not repeated here.
    EXPECT_FALSE(failed.weight.has_value());
}

TEST(InstallRunLoop, LogLines) {
    // Has to exist before the run, as it is what collects the lines.
    qv_test::LogCapture logs;
    Harness h;
    h.steps({"vm", "k8s", "kubeconfig"});
    h.installer.context.completed_steps_hashes = {{"vm", "fp-vm"}};
    // Without a recorded fingerprint this step sends no event at all, so the "omitted" log line is
    // the visible trace of it.
    h.exec("k8s").is_enabled = false;
    // The log joins the whole chain of causes with colons, where the event and the answer show
    // just the first message.
    h.exec("kubeconfig").failure = util::Error("Failed to fetch kubeconfig", util::Error("exit status 1"));
    h.store->fail_mark_failed = true;
    h.run();
    const std::string target = "installer_commons::installer::installer: ";
    // The list is compared whole. It has no line from the forecast, which logs "No previous
    // installation" under the same target at debug level, so the test needs a filter above debug.
    EXPECT_EQ(logs.matching(target), (Lines{
        "info " + target + "Executor: Provision Virtual Machines already completed with matching config, skipping",
        "info " + target + "Executor: Kubernetes Cluster Provisioning omitted",
        "info " + target + "Executor: Kubernetes Credentials Setup started",
        "error " + target + "Executor 'Kubernetes Credentials Setup' failed: Failed to fetch kubeconfig: exit status 1",
        "warning " + target + "Failed to record failure status in store: " + store_failure,
    }));
}

// Each block has its own capture and harness, so the lines of one failure cannot appear in the
// other's comparison.
TEST(InstallRunLoop, StoreFailureLogLines) {
    const std::string target = "installer_commons::installer::installer: ";
    {
        qv_test::LogCapture logs;
        Harness h;
        // Failing the very first save ends the run before an executor starts, which leaves this
        // error as the single line.
        h.store->fail_save_number = 1;
        h.run();
        EXPECT_EQ(logs.matching(target),
                  (Lines{"error " + target + "Failed to save installer state to the store: " + store_failure +
                         ". The installation state was not persisted successfully and may be incomplete or stale. "
                         "Manual intervention is required before retrying: inspect or repair the state directory, or "
                         "remove it to start fresh."}));
    }
    {
        qv_test::LogCapture logs;
        Harness h;
        // With no steps the run goes from its first save straight to mark_completed, so no
        // executor lines mix with the expected one.
        h.steps({});
        h.store->fail_mark_completed = true;
        h.run();
        EXPECT_EQ(logs.matching(target),
                  (Lines{"error " + target +
                         "Failed to record completed status in store, requires manual intervention: " + store_failure}));
    }
}

TEST(InstallRunLoop, ARerunAfterAFailureSkipsWhatCompletedAndRunsTheRest) {
    Harness h;
    h.steps({"vm", "k8s", "kubeconfig"});
    h.exec("kubeconfig").failure = util::Error("Failed to fetch kubeconfig");
    EXPECT_EQ(h.run(), "Failed to install: kubeconfig setup: Failed to fetch kubeconfig");
    // Thrown away so that the next comparison sees the second run alone.
    h.take_journal();

    // The failure would otherwise strike again, because the fake keeps it between runs.
    h.exec("kubeconfig").failure.reset();
    EXPECT_EQ(h.run(), "");
    // Completed steps are still announced with their full weights and then reported completed at
    // once, without "started" or "run". The first save already carries the fingerprints kept from
    // the failed attempt.
    EXPECT_EQ(h.take_journal(),
              cat({{"has_state", "pending vm 600", "pending k8s 2760", "pending kubeconfig 30",
                    "save {k8s=fp-k8s,vm=fp-vm}", "completed vm", "completed k8s"},
                   run_kubeconfig, {"save {k8s=fp-k8s,kubeconfig=fp-kubeconfig,vm=fp-vm}", "mark_completed {}"}}));
    // Success clears the fingerprints, so another run on this context would execute each step anew
    // instead of skipping it.
    EXPECT_TRUE(h.installer.context.completed_steps_hashes.empty());
    // The record collects both runs; the failure of the first stays the failed step.
    EXPECT_EQ(telemetry_lines(h.installer.telemetry.snapshot()),
              (Lines{"vm completed timed", "k8s completed timed", "kubeconfig failed kubeconfig_setup timed",
                     "vm skipped", "k8s skipped", "kubeconfig completed timed"}));
    EXPECT_EQ(h.installer.telemetry.snapshot().failed_step, "Kubernetes Credentials Setup");
}

TEST(InstallRunLoop, ACompletedStepWhoseRecordIsGoneRunsAgain) {
    Harness h;
    h.steps({"vm", "k8s", "kubeconfig", "bundle"});
    // Failing at the last step keeps the fingerprints of the three before it; a success would have
    // cleared them.
    h.exec("bundle").failure = util::Error("chart failed");
    h.run();
    h.take_journal();

    // Same fingerprints; only the kubeconfig step's record is no longer usable.
    h.exec("bundle").failure.reset();
    // A matching fingerprint alone does not allow a skip: the executor must also say that its
    // recorded results can still be used.
    h.exec("kubeconfig").results_usable = false;
    EXPECT_EQ(h.run(), "");
    const Lines journal = h.take_journal();
    // Looks for single lines instead of comparing the whole journal, since only the choice between
    // skipping and running matters here.
    const auto has = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line) != journal.end(); };
    EXPECT_TRUE(has("completed vm"));
    // Together with the line above this proves a skip: vm is reported completed without having
    // been executed.
    EXPECT_FALSE(has("run vm"));
    EXPECT_TRUE(has("run kubeconfig"));
    EXPECT_TRUE(has("started kubeconfig"));
    EXPECT_TRUE(has("run bundle"));
    EXPECT_EQ(telemetry_lines(h.installer.telemetry.snapshot()).back(), "bundle completed timed");
}

TEST(InstallRunLoop, DurationIsTheExecutorsRunningTime) {
    Harness h;
    h.steps({"vm"});
    // The sleep happens inside execute(), so it has to show up in the measured time.
    h.exec("vm").on_execute = [](context::InstallContext&) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    h.run();
    const auto steps = h.installer.telemetry.snapshot().steps;
    // Protects the index access below and shows that one executor gives one entry.
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_TRUE(steps[0].duration_ms.has_value());
    EXPECT_GE(*steps[0].duration_ms, 30u);
    // Generous enough for a slow machine, yet it would catch a wrong unit: 30 ms counted in
    // microseconds would be 30000.
    EXPECT_LT(*steps[0].duration_ms, 5000u);
}
