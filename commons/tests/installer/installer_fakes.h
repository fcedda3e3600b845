/*
 * Lets a test drive the real run_install and read back what it did as plain lines of text. A test
 * adjusts the knobs on the harness, its executors or its store, calls run(), and then compares
 * take_journal() with the expected lines. The executors, the store and the reporter hold
 * references to the one journal in the harness, so it must outlive them. Knobs and counters keep
 * their values between runs, which lets a test play a failure and then a second attempt on the
 * same harness.
 */
#pragma once
// Scripted stand-ins for the run loop's collaborators: executors, a state store and a progress
// reporter that all write what happens to one shared journal, so that a test can assert the
// exact order of events, executor runs and store calls.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "context/install_context.h"
#include "context/progress.h"
#include "context/store/context_store.h"
#include "executors/executor.h"
#include "installer/installer.h"

namespace runloop_test {

namespace ic = installer_commons;

// Keeps lines in the order of the calls. There is no locking, so writers must not add lines from
// several threads at once.
struct Journal {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
};

// Prints the fingerprints in the order in which the container iterates. The expected journals have
// them sorted by id, as in "{k8s=fp-k8s,vm=fp-vm}", although vm completes first.
inline std::string hashes_text(const ic::context::StepHashes& hashes) {
    std::string out = "{";
    for (const auto& [id, fp] : hashes) {
        // The opening brace makes the size 1, so a comma is added only from the second entry on.
        if (out.size() > 1) out += ",";
        out += id + "=" + fp;
    }
    return out + "}";
}

// "pending vm 600", "started vm", "completed vm", "failed vm: <error>".
class JournalReporter final : public ic::context::ProgressReporter {
public:
    explicit JournalReporter(Journal& journal) : journal_(journal) {}
    void report(ic::context::ProgressEvent e) override {
        std::string line = std::string(ic::context::progress_status_text(e.status)) + " " + e.id;
        // Tests whether a weight is present, not its value, so a weight of 0 is still printed, as
        // in "pending <id> 0".
        if (e.weight) line += " " + std::to_string(*e.weight);
        if (e.error) line += ": " + *e.error;
        journal_.add(line);
        // Moved last, since the line above is built from its fields. The kept event also holds
        // what the journal leaves out, such as the name and the detail text.
        events.push_back(std::move(e));
    }
    std::vector<ic::context::ProgressEvent> events;

private:
    Journal& journal_;
};

// An executor whose outcome is set by public fields. With own_progress off it reports nothing and
// leaves the started, completed and failed events to the loop. With it on it reports each entry of
// steps_ itself and stops at the first one if a failure is set.
class FakeExecutor final : public ic::executors::Executor {
public:
    FakeExecutor(Journal& journal, std::string id, std::string name, std::vector<ic::executors::ExecutorStep> steps)
        : steps_(std::move(steps)), journal_(journal), id_(std::move(id)), name_(std::move(name)) {
        // An executor with id "vm" gets "fp-vm". A test makes a fingerprint look changed by
        // recording another value in the context.
        fingerprint_ = "fp-" + id_;
    }

    // Behaviour knobs.
    bool is_enabled = true;
    bool own_progress = false;
    // Set to false, it makes the loop run a completed step again even though its fingerprint still
    // matches.
    bool results_usable = true;
    std::string fingerprint_;
    // Stays in force for each later run until it is reset. With own_progress it takes effect
    // inside the loop over steps_, so an empty steps_ lets execute succeed.
    std::optional<ic::util::Error> failure;
    // Called after the "run" line is written and before any own progress or failure, so whatever
    // it does falls between those in the journal.
    std::function<void(ic::context::InstallContext&)> on_execute;
    // When set, the steps are computed from the context (as the product executor's estimates are).
    std::function<std::vector<ic::executors::ExecutorStep>(const ic::context::InstallContext&)> plan;

    std::string_view name() const override { return name_; }
    std::string id() const override { return id_; }
    bool enabled(const ic::context::InstallContext&) const override { return is_enabled; }
    ic::util::Status execute(ic::context::InstallContext& context) override {
        journal_.add("run " + id_);
        if (on_execute) on_execute(context);
        if (own_progress) {
            // Like the product executor: one started/completed pair per module step.
            for (const auto& s : steps_) {
                ic::context::report_progress(*context.progress_reporter, s.id, s.name, ic::context::ProgressStatus::started);
                if (failure) {
                    ic::context::report_progress(*context.progress_reporter, s.id, s.name, ic::context::ProgressStatus::failed,
                                                 failure->message());
                    // Returns after the first step, so later steps keep their pending event and
                    // get no other.
                    return ic::util::fail(*failure);
                }
                ic::context::report_progress(*context.progress_reporter, s.id, s.name,
                                             ic::context::ProgressStatus::completed);
            }
            return {};
        }
        if (failure) return ic::util::fail(*failure);
        return {};
    }
    std::vector<ic::executors::ToolRequirement> required_tools() const override { return {}; }
    std::uint64_t estimated_seconds(const ic::context::InstallContext&) const override { return 0; }
    std::vector<ic::executors::ExecutorStep> steps(const ic::context::InstallContext& context) const override {
        // A plan changes just what is announced as pending; execute() still reports from steps_.
        return plan ? plan(context) : steps_;
    }
    bool reports_own_progress() const override { return own_progress; }
    std::optional<ic::executors::ValidationErrors> validate(const ic::context::InstallContext&) const override {
        return std::nullopt;
    }
    std::string input_fingerprint(const ic::context::InstallContext&) const override { return fingerprint_; }
    bool recorded_results_usable(const ic::context::InstallContext&) const override { return results_usable; }

    // Public so that a test can empty it and get an executor that has nothing to announce.
    std::vector<ic::executors::ExecutorStep> steps_;

private:
    Journal& journal_;
    std::string id_;
    std::string name_;
};

// "save {vm=fp-vm}", "mark_completed {}", "mark_failed {...}", "has_state".
class RecordingStore final : public ic::context::store::ContextStore {
public:
    explicit RecordingStore(Journal& journal) : journal_(journal) {}

    // Saves counted from 1; the one with this number fails.
    std::optional<int> fail_save_number;
    // Like the numbered save failure, the two mark failures happen after the journal line is
    // written, so a failed call can still be seen there.
    bool fail_mark_failed = false;
    bool fail_mark_completed = false;
    bool state_exists = false;

    std::string debug() const override { return "RecordingStore"; }
    ic::util::Status save_config(const ic::context::InstallContext& context) override {
        // Counts over the whole life of the store and not per run, so a test with two runs must
        // include the saves of the first.
        ++saves_;
        journal_.add("save " + hashes_text(context.completed_steps_hashes));
        // An unset optional compares unequal to any number, so by default no save fails.
        if (fail_save_number == saves_)
            return ic::util::fail("Failed to write meta file '/state/meta.yaml'");
        return {};
    }
    // This call, clear_state() and deployment_id() write no journal line, so a journal says
    // nothing about whether they were made.
    ic::util::Result<std::optional<ic::context::Meta>> load() override { return std::nullopt; }
    bool has_state() override {
        journal_.add("has_state");
        // Only a test changes this flag; saves and marks leave it alone.
        return state_exists;
    }
    ic::util::Status clear_state() override { return {}; }
    ic::util::Status mark_completed(const ic::context::InstallContext& context) override {
        journal_.add("mark_completed " + hashes_text(context.completed_steps_hashes));
        if (fail_mark_completed) return ic::util::fail("Failed to write meta file '/state/meta.yaml'");
        return {};
    }
    ic::util::Status mark_failed(const ic::context::InstallContext& context) override {
        journal_.add("mark_failed " + hashes_text(context.completed_steps_hashes));
        if (fail_mark_failed) return ic::util::fail("Failed to write meta file '/state/meta.yaml'");
        return {};
    }
    ic::util::Result<std::string> deployment_id() override { return std::string("d-1"); }

private:
    Journal& journal_;
    int saves_ = 0;
};

// An installer over the four pipeline executors (bundle reports its own progress, with two
// module steps), a recording store and a journaling reporter.
struct Harness {
    // Must stay the first member: the store and the reporter take a reference to it while they are
    // being built, and it has to be destroyed after them.
    Journal journal;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(journal);
    std::shared_ptr<JournalReporter> reporter = std::make_shared<JournalReporter>(journal);
    ic::installer::Installer installer;
    // Borrowed pointers to executors owned by installer.executors. They survive growth of that
    // vector, but not the removal of an executor from it.
    std::vector<FakeExecutor*> fakes;
    // Has no "install_steps", which makes all four pipeline steps take part.
    nlohmann::json config = {{"settings", {{"name", "test"}, {"env", "dev"}}}};
    std::vector<std::chrono::milliseconds> pauses;

    Harness() {
        installer.context = ic::context::new_install_context(ic::config::default_config(), "");
        // Taken from the context built on the line above, so the two must stay in this order.
        installer.telemetry = installer.context.telemetry;
        installer.store = store;
        // The order of these calls is the order in which steps are planned and run. The last
        // number of each step is its weight, as in "pending vm 600".
        add("vm", "Provision Virtual Machines", {{"vm", "Provision Virtual Machines", 600}});
        add("k8s", "Kubernetes Cluster Provisioning", {{"k8s", "Kubernetes Cluster Provisioning", 2760}});
        add("kubeconfig", "Kubernetes Credentials Setup", {{"kubeconfig", "Kubernetes Credentials Setup", 30}});
        // The second module has weight 0 so that the tests cover a zero estimate, which is
        // announced like the others.
        add("bundle", "Bundle",
            {{"11111111-1111-4111-8111-111111111111", "Installing Alpha", 120},
             {"22222222-2222-4222-8222-222222222222", "Installing Beta", 0}});
        exec("bundle").own_progress = true;
    }

    FakeExecutor& add(std::string id, std::string name, std::vector<ic::executors::ExecutorStep> steps) {
        auto e = std::make_unique<FakeExecutor>(journal, std::move(id), std::move(name), std::move(steps));
        // The raw pointer has to be taken before the next line moves the ownership away.
        fakes.push_back(e.get());
        installer.executors.push_back(std::move(e));
        return *fakes.back();
    }
    FakeExecutor& exec(const std::string& id) {
        for (auto* f : fakes)
            if (f->id() == id) return *f;
        // A mistyped id ends the test with a clear message instead of a null pointer.
        throw std::runtime_error("no executor " + id);
    }
    // An empty list is stored as an empty array and selects no step at all, unlike a missing key,
    // which selects them all.
    void steps(const std::vector<std::string>& names) { config["install_steps"] = names; }

    // Empty text for success, else the answer text.
    std::string run() {
        ic::installer::InstallOptions options;
        // Records the requested pause instead of waiting, so the tests stay fast and can check
        // whether one was asked for.
        options.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(ms); };
        auto answer = ic::installer::run_install(installer, config, reporter, options);
        return answer ? std::string() : answer.error();
    }
    // Empties the journal as it hands it out, so after a second run the next call returns that
    // run's lines alone.
    std::vector<std::string> take_journal() { return std::exchange(journal.lines, {}); }
};

}  // namespace runloop_test
