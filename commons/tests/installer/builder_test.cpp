// The installer assembly over a real state directory: what a first run, a stored run and a
// damaged one give the installer, and the failures that stop the build.
#include "installer/builder.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "context/store/file_store.h"
#include "support/catalogue_fixture.h"
#include "support/env_guard.h"
#include "util/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace installer_commons;

using qv_test::TempDir;

// The temporary stream closes at the end of the statement, so the text is on disk before the
// builder reads it.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// Keeps the executors' order, so a comparison checks the sequence as well as the names.
std::vector<std::string> ids(const installer::Installer& installer) {
    std::vector<std::string> out;
    for (const auto& e : installer.executors) out.push_back(e->id());
    return out;
}

// Collects warnings from construction to destruction. The listener holds `this`, so the object
// must stay where it is while registered. The destructor body unregisters it before the mutex and
// the lines are destroyed.
struct Warnings {
    Warnings() {
        log::set_listener([this](std::string_view target, log::Level level, std::string_view message) {
            if (level != log::Level::warn) return;
            std::lock_guard lock(mutex);
            // The views are copied into an owned string, because their text need not outlive the
            // call.
            lines.push_back(std::string(target) + " | " + std::string(message));
        });
    }
    ~Warnings() { log::set_listener(nullptr); }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class Builder : public testing::Test {
protected:
    // Each test gets an empty state directory, and a catalogue set in the caller's shell cannot
    // leak into the build.
    void SetUp() override {
        env.set("INSTALLER_STATE_DIR", dir.path.string());
        env.unset("INSTALLER_BUNDLE");
    }
    TempDir dir;
    qv_test::EnvGuard env;
};

TEST_F(Builder, AFirstRunGetsTheDefaultConfigurationAStableIdAndTheFourSteps) {
    auto built = installer::build_installer();
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->context.config, config::default_config());
    EXPECT_EQ(built->context.state, context::State{});
    EXPECT_TRUE(built->context.completed_steps_hashes.empty());
    EXPECT_EQ(built->context.state_dir, dir.path.string());
    // The order matters to the catalogue test below, which reaches "bundle" as executors[3].
    EXPECT_EQ(ids(*built), (std::vector<std::string>{"vm", "k8s", "kubeconfig", "bundle"}));

    // The whole file is read and compared with the recorder's id, so even a trailing newline would
    // count as a difference.
    std::ifstream in(dir.path / "deployment-id");
    std::string id((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(built->telemetry.snapshot().deployment_id, id);
    // The context records into the installer's recorder.
    built->context.telemetry.record_step({"vm", "Provision Virtual Machines", telemetry::StepOutcome::skipped, {}, {}});
    // The step went in through the context and is read through the installer. Separate recorders
    // would leave this at 0.
    EXPECT_EQ(built->telemetry.snapshot().steps.size(), 1u);
    // Nothing but the id is written at set-up.
    EXPECT_FALSE(fs::exists(dir.path / "meta.yaml"));
    EXPECT_FALSE(fs::exists(dir.path / "config.yaml"));

    // The second build finds the file the first one wrote and must reuse its id instead of making
    // a new one.
    auto again = installer::build_installer();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->telemetry.snapshot().deployment_id, id);
}

TEST_F(Builder, AStoredRunGivesItsConfigurationStateAndFingerprints) {
    context::InstallContext saved = context::new_install_context(config::default_config(), dir.path);
    saved.config.settings.name = "acme";
    saved.config.install_steps = {config::InstallStep::k8s};
    saved.state.kube_api_address = "10.0.0.5";
    saved.completed_steps_hashes["k8s"] = std::string(64, 'a');
    context::store::FileStore store(dir.path);
    // The store writes to the directory that INSTALLER_STATE_DIR names, which is how the
    // argument-less build below finds this run.
    ASSERT_TRUE(store.save_config(saved));

    auto built = installer::build_installer();
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->context.config.settings.name, "acme");
    EXPECT_EQ(built->context.config.install_steps, config::InstallSteps{config::InstallStep::k8s});
    EXPECT_EQ(built->context.state.kube_api_address, "10.0.0.5");
    EXPECT_EQ(built->context.completed_steps_hashes, saved.completed_steps_hashes);
}

TEST_F(Builder, ARunWithoutAStoredConfigurationKeepsItsStateUnderTheDefaultConfiguration) {
    write(dir.path / "meta.yaml",
          "status: failed\nmodified_at: 2026-01-02T03:04:05Z\ndata:\n  kube_api_address: 10.1.1.1\n"
          "completed_steps_hashes:\n  vm: abc\n");
    // `settings` is a list where a record is expected, so this file yields no configuration. State
    // and fingerprints come from meta.yaml and survive.
    write(dir.path / "config.yaml", "settings: [not, a, record]\n");
    auto built = installer::build_installer();
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->context.config, config::default_config());
    EXPECT_EQ(built->context.state.kube_api_address, "10.1.1.1");
    EXPECT_EQ(built->context.completed_steps_hashes.at("vm"), "abc");
}

TEST_F(Builder, AMalformedMetaFileStartsAsAFirstRunAndStaysOnDisk) {
    write(dir.path / "meta.yaml", "status: done\nmodified_at: 2026-01-02T03:04:05Z\n");
    Warnings warnings;
    auto built = installer::build_installer();
    // A meta file that cannot be used does not fail the build; the run falls back to the defaults.
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->context.config, config::default_config());
    EXPECT_TRUE(built->context.completed_steps_hashes.empty());
    EXPECT_TRUE(fs::exists(dir.path / "meta.yaml"));
}

TEST_F(Builder, AnUnwritableDeploymentIdIsOneWarningAndTheInstallerIsBuilt) {
    // A directory in the file's place makes the read fail even for root, which removing
    // permissions would not do.
    fs::create_directory(dir.path / "deployment-id");
    Warnings warnings;
    auto built = installer::build_installer();
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->telemetry.snapshot().deployment_id, "");
    // The listener is still registered, so reading needs the lock. Declared after `warnings`, the
    // guard releases the mutex before that object is destroyed.
    std::lock_guard lock(warnings.mutex);
    ASSERT_EQ(warnings.lines.size(), 1u);
    // Only the two ends are compared; the path and the cause of the failure lie between them.
    EXPECT_TRUE(warnings.lines[0].starts_with("installer_commons::installer::builder | Could not resolve a stable "
                                              "deployment id (Failed to read deployment id file '"))
        << warnings.lines[0];
    EXPECT_TRUE(warnings.lines[0].ends_with(
        "); telemetry events for this run will not be correlatable across the deployment lifecycle."));
}

TEST_F(Builder, TheCatalogueNamedByTheEnvironmentIsLoadedAndAMissingOneStopsTheBuild) {
    env.set("INSTALLER_BUNDLE", qv_test::fixture_catalogue_path());
    auto built = installer::build_installer();
    ASSERT_TRUE(built) << built.error().chain();
    // The fixture's system module is planned by the product step once a selection exists.
    built->context.config.products = config::BundleInput{};
    built->context.config.products->bundles_to_install.push_back(
        *util::Uuid::parse("10000000-0000-4000-8000-000000000001"));
    // Steps are planned from the context passed in, so a selection added after the build still
    // takes effect.
    EXPECT_FALSE(built->executors[3]->steps(built->context).empty());

    // The variable is read again at each build. Unlike an unreadable deployment id, a catalogue
    // that was named but cannot be loaded is an error.
    env.set("INSTALLER_BUNDLE", (dir.path / "missing.yaml").string());
    auto failed = installer::build_installer();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("Failed to load bundle from file: ")) << failed.error().message();
}

// Uses the builder directly, because build_installer() falls back to the default configuration and
// would not reach this error. The fresh directory holds no stored run.
TEST_F(Builder, WithoutAConfigurationAndWithoutAStoredOneTheBuildFails) {
    installer::InstallerBuilder builder;
    builder.state_dir = dir.path;
    // build() is called on an rvalue, so the builder counts as used up afterwards.
    auto built = std::move(builder).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "InstallerBuilder: `config` is required when no persisted state is available");
}

}  // namespace
