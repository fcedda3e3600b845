/*
 * Checks that copies of a TelemetryRecorder share one state, that steps add up in call order, and
 * that a later failure replaces the failed step and category of an earlier one.
 */
#include <gtest/gtest.h>

#include "installer/installer_error.h"
#include "telemetry/recorder.h"

using namespace installer_commons;
using installer::InstallerError;
using telemetry::StepOutcome;
using telemetry::TelemetryRecorder;
using telemetry::TelemetryStep;

TEST(TelemetryRecorder, StepsAccumulateAndTheLastFailureWins) {
    TelemetryRecorder recorder;
    // Copied before anything is recorded: the snapshot taken through this copy sees the steps only
    // if both objects share their state.
    TelemetryRecorder shared = recorder;
    recorder.record_step({"vm", "Provision Virtual Machines", StepOutcome::skipped, std::nullopt, std::nullopt});
    recorder.record_failure("vm", "Provision Virtual Machines", installer::error_for_step("Provision Virtual Machines", util::Error("x")).category(),
                            std::nullopt);
    recorder.record_failure("bundle", "Bundle", installer::error_for_step("Bundle", util::Error("y")).category(), 1234);

    auto e = shared.snapshot();
    ASSERT_EQ(e.steps.size(), 3u);
    // The skipped and the failed entry for "vm" both stay; a repeated id does not overwrite the
    // earlier step.
    EXPECT_EQ(e.steps[1], (TelemetryStep{"vm", "Provision Virtual Machines", StepOutcome::failed, std::nullopt, "vm_provisioning"}));
    EXPECT_EQ(e.steps[2], (TelemetryStep{"bundle", "Bundle", StepOutcome::failed, 1234, "product_install"}));
    EXPECT_EQ(e.failed_step, "Bundle");
    EXPECT_EQ(e.error_category, "product_install");
    // Fields that nobody set keep their empty defaults.
    EXPECT_TRUE(e.installer_version.empty());
    EXPECT_FALSE(e.install_mode.has_value());
}
