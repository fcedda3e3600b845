/*
 * Assembles a fresh installation context from a configuration and a state path, and supplies the
 * hash that lets deployed Helm releases be kept in an unordered set.
 */
#include "context/install_context.h"

#include <functional>

#include "context/state_dir.h"
#include "util/unicode.h"

namespace installer_commons::context {

// Mixes in all three compared fields, so equal entries hash equally. The shifts of the running
// seed make the order count, so swapping name and namespace normally changes the result.
std::size_t HelmListEntryHash::operator()(const HelmListEntry& e) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = h(e.name);
    seed ^= h(e.namespace_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(e.chart) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

std::unique_ptr<installer::utils::ssh::SshManager> new_ssh_manager(const config::Config& config) {
    return std::make_unique<installer::utils::ssh::SshManager>(config.settings.ssh);
}

InstallContext new_install_context(config::Config config, const std::filesystem::path& state_path) {
    InstallContext context;
    // Has to precede the move of `config` below, since it still reads the SSH settings from it.
    context.ssh_manager = new_ssh_manager(config);
    context.state_dir = util::to_utf8_lossy(absolute_state_dir(state_path).string());
    context.progress_reporter = std::make_shared<NoopProgressReporter>();
    context.config = std::move(config);
    return context;
}

}  // namespace installer_commons::context
