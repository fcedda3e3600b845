#pragma once
// The bodies of the commands that run as tasks. The handler has already read the arguments of
// the table (their presence and JSON type); a body reads the rest and answers once. The
// locking bodies run while they hold the installer mutex and may give it up early; the
// answering-later bodies get the answer channel and answer from a callback (a dialog's
// completion, or the installer mutex they take themselves).
#include <memory>
#include <string>

#include "app/app.h"
#include "app/installer_state.h"
#include "commands/invocation.h"

namespace installer_ui::commands {

struct CommandContext {
    std::shared_ptr<app::App> app;
    std::string command;
    Json args;
};

using InstallerGuard = app::InstallerMutex::Guard;
using Reply = std::shared_ptr<Responder>;

CommandAnswer install(CommandContext& ctx, InstallerGuard& installer);
CommandAnswer get_config(CommandContext& ctx, InstallerGuard& installer);
CommandAnswer first_time_installation(CommandContext& ctx, InstallerGuard& installer);
CommandAnswer get_last_run(CommandContext& ctx, InstallerGuard& installer);
CommandAnswer get_installed_modules(CommandContext& ctx, InstallerGuard& installer);
CommandAnswer get_installed_module_resources(CommandContext& ctx, InstallerGuard& installer);

void download_config(std::shared_ptr<CommandContext> ctx, Reply reply);
void send_telemetry(std::shared_ptr<CommandContext> ctx, Reply reply);

CommandAnswer fetch_openstack_metadata(CommandContext& ctx);
CommandAnswer get_available_modules(CommandContext& ctx);
CommandAnswer fetch_vm_cluster_resources(CommandContext& ctx);
CommandAnswer validate_cert_manager_data(CommandContext& ctx);
CommandAnswer validate_smtp_client_values(CommandContext& ctx);
CommandAnswer validate_deployment_domain(CommandContext& ctx);
CommandAnswer validate_ssh_private_key_path(CommandContext& ctx);
CommandAnswer check_updates(CommandContext& ctx);

}  // namespace installer_ui::commands
