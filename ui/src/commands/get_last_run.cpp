// `get_last_run`: the stored run that did not finish (the installer ended while it ran, or it
// failed), with the step the next run starts with, so that the wizard can say so; null when no
// run is stored, the stored one completed or the run state cannot be read.
#include "commands/bodies.h"
#include "context/state.h"
#include "installer/installer.h"

namespace installer_ui::commands {

namespace ctx = installer_commons::context;
using installer_commons::installer::StepAction;

CommandAnswer get_last_run(CommandContext&, InstallerGuard& installer) {
    auto& in = **installer;
    if (in.store == nullptr) return AnswerJson(nullptr);
    auto loaded = in.store->load();
    if (!loaded || !*loaded || (*loaded)->status == ctx::RunStatus::completed) return AnswerJson(nullptr);
    const ctx::Meta& meta = **loaded;
    const auto& context = in.context;

    // The first executor the run loop would not pass by, by the loop's own rule, over the run
    // state the next run starts from. A run that goes on names the first step it plans (the
    // product step deploys every module again, from the first of its order); a refused one
    // names the executor, which is where the next run stops.
    AnswerJson step = nullptr;
    for (const auto& executor : in.executors) {
        const StepAction action = installer_commons::installer::step_action(*executor, context);
        if (action != StepAction::run && action != StepAction::refuse) continue;
        step = AnswerJson{{"id", executor->id()}, {"name", std::string(executor->name())}};
        if (action == StepAction::run)
            if (const auto planned = executor->steps(context); !planned.empty())
                step = AnswerJson{{"id", planned.front().id}, {"name", planned.front().name}};
        break;
    }
    return AnswerJson{{"status", std::string(ctx::run_status_text(meta.status))}, {"step", step}};
}

}  // namespace installer_ui::commands
