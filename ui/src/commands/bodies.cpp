// The table's adapters for the bodies that live in files of their own.
#include "commands/bodies.h"

#include "commands/fetch_openstack_metadata.h"
#include "commands/fetch_vm_cluster_resources.h"
#include "commands/live_checks.h"
#include "commands/validation.h"

namespace installer_ui::commands {

CommandAnswer fetch_openstack_metadata(CommandContext& ctx) {
    auto answer = run_fetch_openstack_metadata(ctx.args);
    // The error is wrapped as a JSON value because that is the form in which a command answer
    // carries its failure.
    if (!answer) return std::unexpected(Json(answer.error()));
    return std::move(*answer);
}

CommandAnswer fetch_vm_cluster_resources(CommandContext& ctx) {
    auto answer = run_fetch_vm_cluster_resources(ctx.args);
    if (!answer) return std::unexpected(Json(answer.error()));
    // The result goes through text and is parsed again, so what is returned is the table's own
    // Json, whatever type the body built.
    return Json::parse(answer->dump());
}

// In these four adapters the argument picks the overload: ctx.args selects the body that takes the
// JSON arguments, whereas passing ctx would make the adapter call itself without end.
CommandAnswer validate_smtp_client_values(CommandContext& ctx) { return validate_smtp_client_values(ctx.args); }
CommandAnswer validate_cert_manager_data(CommandContext& ctx) { return validate_cert_manager_data(ctx.args); }
CommandAnswer validate_deployment_domain(CommandContext& ctx) { return validate_deployment_domain(ctx.args); }
CommandAnswer validate_ssh_private_key_path(CommandContext& ctx) { return validate_ssh_private_key_path(ctx.args); }

}  // namespace installer_ui::commands
