#include "installer/planned_steps.h"

#include <gtest/gtest.h>

#include "executors/fake_executor.h"
#include "executors/tasks/kubeconfig/executors/kubeconfig_setup.h"
#include "executors/tasks/kubernetes_provisioning/kubernetes_provisioning.h"
#include "executors/tasks/vm_provisioning/vm_provisioning.h"

namespace cfg = installer_commons::config;
namespace ex = installer_commons::executors;
using installer_commons::context::InstallContext;
using installer_commons::installer::next_planned_step;
using installer_commons::installer::planned_steps;
using installer_commons::installer::PlannedSteps;

namespace {

struct Plan {
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::vector<ex::ExecutorPtr> executors;

    qv_test::FakeExecutor& add(std::string id, bool enabled, std::vector<ex::ExecutorStep> steps) {
        auto e = std::make_unique<qv_test::FakeExecutor>();
        e->display_name = id;
        e->step_id = std::move(id);
        e->is_enabled = enabled;
        e->planned = std::move(steps);
        e->journal = journal;
        auto& ref = *e;
        executors.push_back(std::move(e));
        return ref;
    }
};

ex::ExecutorStep step(std::string id, std::uint64_t weight) { return {id, "Step " + id, weight}; }

}  // namespace

TEST(PlannedSteps, SelectionByInstallStepsCompletionAndEnabled) {
    struct Row {
        const char* what;
        cfg::InstallSteps install_steps;
        std::vector<std::string> completed;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"all steps", cfg::default_install_steps(), {}, {"vm", "b1", "b2"}},
        {"completed and now disabled still planned", cfg::default_install_steps(), {"k8s"}, {"vm", "k8s", "b1", "b2"}},
        {"empty set selects none", {}, {"k8s"}, {}},
        {"subset", {cfg::InstallStep::k8s, cfg::InstallStep::bundle}, {"k8s"}, {"k8s", "b1", "b2"}},
        {"completed but not in the set", {cfg::InstallStep::vm}, {"k8s"}, {"vm"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Plan plan;
        plan.add("vm", true, {step("vm", 315)});
        plan.add("k8s", false, {step("k8s", 2760)});
        plan.add("kubeconfig", true, {});  // plans nothing
        plan.add("preflight", true, {step("preflight", 1)});  // stands for no install step
        plan.add("bundle", true, {step("b1", 10), step("b2", 20)});
        InstallContext context;
        context.config.install_steps = row.install_steps;
        for (const auto& id : row.completed) context.completed_steps_hashes[id] = std::string(64, 'a');
        std::vector<std::string> ids;
        for (const auto& s : planned_steps(plan.executors, context)) ids.push_back(s.id);
        EXPECT_EQ(ids, row.expected);
    }
}

TEST(PlannedSteps, StepsAreAskedForWhenTheWalkReachesTheirExecutor) {
    Plan plan;
    plan.add("vm", true, {step("vm", 1)});
    plan.add("bundle", true, {step("b1", 10), step("b2", 20)});
    InstallContext context;
    PlannedSteps walk(plan.executors, context);
    EXPECT_TRUE(plan.journal->empty());
    EXPECT_EQ(next_planned_step(walk), step("vm", 1));
    EXPECT_EQ(*plan.journal, std::vector<std::string>{"steps vm"});
    EXPECT_EQ(next_planned_step(walk), step("b1", 10));
    EXPECT_EQ(next_planned_step(walk), step("b2", 20));
    EXPECT_EQ(next_planned_step(walk), std::nullopt);
    EXPECT_EQ(next_planned_step(walk), std::nullopt);
    EXPECT_EQ(*plan.journal, (std::vector<std::string>{"steps vm", "steps bundle"}));
}

TEST(PlannedSteps, ProvisioningPipelineOnExistingMachines) {
    std::vector<ex::ExecutorPtr> executors;
    executors.push_back(std::make_unique<ex::tasks::vm_provisioning::VmProvisioningExecutor>());
    executors.push_back(std::make_unique<ex::tasks::kubernetes_provisioning::KubernetesProvisioningExecutor>());
    executors.push_back(std::make_unique<ex::tasks::kubeconfig::executors::KubeconfigSetupExecutor>());
    InstallContext context;
    cfg::Infrastructure::K8sInstallation installation;
    context.config.infrastructure = cfg::Infrastructure{installation};
    EXPECT_EQ(planned_steps(executors, context),
              (std::vector<ex::ExecutorStep>{{"k8s", "Kubernetes Cluster Provisioning", 2760},
                                             {"kubeconfig", "Kubernetes Credentials Setup", 15}}));
}
