/*
 * Carries the command line into process-wide override cells, prepares the ssh folders, then builds
 * the installer and publishes it behind its mutex. The order matters: the cells are filled before
 * the build, and the password is redacted only after it has been copied out. When the build fails,
 * StartupSettings is already managed but no InstallerMutex is, so try_state answers null for the
 * latter.
 */
#include "app/setup.h"

#include "app/installer_state.h"
#include "config/overrides.h"
#include "context/state_dir.h"
#include "installer/utils/ssh/ansible_agent.h"
#include "installer/utils/ssh/known_hosts.h"
#include "util/log.h"
#include "util/ssh_mux.h"

namespace installer_ui::app {

QV_LOG_TARGET("installer_ui::app::setup")

namespace cfg = installer_commons::config;

StartupSettings apply_command_line(const std::optional<CliMatches>& matches) {
    StartupSettings settings;
    if (!matches || matches->args.empty()) return settings;
    const auto& args = matches->args;
    if (auto it = args.find("ignore-update"); it != args.end() && it->second.is_boolean() && it->second.get<bool>()) {
        settings.ignore_update = true;
    }
    // An absent option and a value that is not a string both give nothing and leave the cell
    // untouched. An empty string counts as given, so an empty harbor-username still overrides.
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = args.find(name);
        if (it == args.end() || !it->second.is_string()) return std::nullopt;
        return it->second.get<std::string>();
    };
    if (auto v = text("bundle")) cfg::BUNDLE_PATH_OVERRIDE.set(std::move(*v));
    if (auto v = text("harbor-host")) cfg::HARBOR_HOST_OVERRIDE.set(std::move(*v));
    if (auto v = text("harbor-username")) cfg::HARBOR_USERNAME_OVERRIDE.set(std::move(*v));
    if (auto v = text("harbor-password")) {
        cfg::HARBOR_PASSWORD_OVERRIDE.set(installer_commons::util::SecretString(*v));
        // This wipes only the local copy; the one in the parsed command line stays until setup_app
        // redacts it.
        installer_commons::util::wipe(*v);
    }
    return settings;
}

installer_commons::util::Status setup_app(const std::shared_ptr<App>& app,
                                          const installer_commons::installer::PipelineOverrides& overrides) {
    StartupSettings settings = apply_command_line(app->cli_matches());
    // Must follow apply_command_line: with the order reversed, the text "[REDACTED]" would be
    // stored as the password.
    app->redact_cli_value("harbor-password");
    app->manage(std::make_shared<StartupSettings>(settings));
    // Machine host keys are recorded beside the run state, so that they outlive the process.
    installer_commons::installer::utils::ssh::KnownHostsStore::set_process_default(
        installer_commons::installer::utils::ssh::KnownHostsStore::file_in_state_dir(
            installer_commons::context::default_state_dir()));
    // The agent folders of an installer that was killed while its cluster step ran.
    installer_commons::installer::utils::ssh::remove_abandoned_agent_directories(
        installer_commons::installer::utils::ssh::agent_temp_root());
    // The ssh connection masters' folders of a cluster step whose installer and watchdog ended.
    installer_commons::util::ssh_mux::remove_abandoned_folders(
        installer_commons::installer::utils::ssh::agent_temp_root(), installer_commons::util::ssh_mux::control_folder_prefix);
    auto installer = app::build_installer(overrides);
    if (!installer) return std::unexpected(installer.error());
    // The mutex posts its continuations on the application's pool, so code that receives the guard
    // runs on a pool thread, not on the thread that called lock().
    app->manage(std::make_shared<InstallerMutex>(app->runtime().get_executor(), std::move(*installer)));
    QV_DEBUG("set-up done (ignore-update: {})", settings.ignore_update);
    return {};
}

}  // namespace installer_ui::app
