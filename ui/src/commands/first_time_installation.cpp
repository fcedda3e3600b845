// `first_time_installation`: whether the state directory holds a persisted run. Only the
// store's answer counts; a store that cannot tell (or no store at all) counts as none, so the
// wizard starts from the beginning.
#include "commands/bodies.h"

namespace installer_ui::commands {

CommandAnswer first_time_installation(CommandContext&, InstallerGuard& installer) {
    // The mutex is held until the store has answered.
    const bool has_state = (*installer)->store != nullptr && (*installer)->store->has_state();
    installer.unlock();
    return AnswerJson(!has_state);
}

}  // namespace installer_ui::commands
