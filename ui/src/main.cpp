#include <string>
#include <vector>

#include "entry/startup.h"
#include "run.h"
#include "util/child_watchdog.h"
#include "util/log.h"

QV_LOG_TARGET("quorvane_installer")

int main(int argc, char** argv) {
    installer_commons::log::init_from_env();
    // Before anything reads a secret: the watchdog is a program of its own and holds nothing of
    // this process, and starting it first keeps it so by construction.
    (void)installer_commons::util::child_watchdog::watchdog_pid();
    if (auto ready = installer_ui::entry::prepare_state_dir(); !ready) {
        installer_ui::entry::show_startup_error(ready.error());
        return 1;
    }
    // The command line is read by the set-up, through the command-line plugin.
    installer_ui::RunOptions options;
    options.args.assign(argv + 1, argv + argc);
    installer_ui::run(std::move(options));
}
