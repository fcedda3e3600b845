// `get_last_run`: the stored run that did not finish (the installer ended while it ran, or it
// failed), with the step the next run resumes at, so that the Install step can say so; null
// when no run is stored, the stored one completed or the run state cannot be read.
#include "commands/bodies.h"
#include "config/install_step.h"
#include "context/state.h"

namespace installer_ui::commands {

namespace ctx = installer_commons::context;

CommandAnswer get_last_run(CommandContext&, InstallerGuard& installer) {
    auto& in = **installer;
    if (in.store == nullptr) return AnswerJson(nullptr);
    auto loaded = in.store->load();
    if (!loaded || !*loaded || (*loaded)->status == ctx::RunStatus::completed) return AnswerJson(nullptr);
    const ctx::Meta& meta = **loaded;
    const auto& context = in.context;
    const auto& selected = context.config.install_steps;

    // The first step of the run order that the next run will not skip, as the page names it:
    // the executor's own step, or for the product step the first module not installed yet.
    AnswerJson step = nullptr;
    for (const auto& executor : in.executors) {
        const auto id = installer_commons::config::install_step_from_name(executor->id());
        if (!id || selected.empty() || !selected.contains(*id)) continue;
        if (meta.completed_steps_hashes.contains(executor->id()) || !executor->enabled(context)) continue;
        for (const auto& s : executor->steps(context)) {
            if (auto module = installer_commons::util::Uuid::parse(s.id); module && context.state.installed_modules.contains(*module))
                continue;
            step = AnswerJson{{"id", s.id}, {"name", s.name}};
            break;
        }
        if (step.is_null()) step = AnswerJson{{"id", executor->id()}, {"name", std::string(executor->name())}};
        break;
    }
    return AnswerJson{{"status", std::string(ctx::run_status_text(meta.status))}, {"step", step}};
}

}  // namespace installer_ui::commands
