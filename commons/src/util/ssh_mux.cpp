#include "util/ssh_mux.h"

#include <system_error>

#include "util/child_watchdog.h"
#include "util/log.h"
#include "util/private_dir.h"

namespace installer_commons::util::ssh_mux {

QV_LOG_TARGET("installer_commons::util::ssh_mux")

Result<MasterFolder> MasterFolder::create(const std::filesystem::path& root, std::string_view prefix) {
    auto made = create_private_directory(root, prefix);
    if (!made) return fail(made.error());
    std::error_code error;
    auto resolved = std::filesystem::canonical(*made, error);
    if (error) {
        const std::string cause = error.message();
        std::filesystem::remove(*made, error);
        return fail(cause);
    }
    child_watchdog::end_ssh_masters_at_exit(resolved);
    return MasterFolder(std::move(resolved));
}

MasterFolder::MasterFolder(MasterFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

MasterFolder& MasterFolder::operator=(MasterFolder&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

MasterFolder::~MasterFolder() { release(); }

void MasterFolder::release() noexcept {
    if (path_.empty()) return;
    const int ended = end_masters_in(path_.c_str());
    if (ended > 0) QV_DEBUG("asked {} ssh connection master(s) in {} to exit", ended, path_.string());
    std::error_code ignored;
    if (std::filesystem::exists(path_, ignored))
        QV_WARN("the ssh control folder {} could not be removed", path_.string());
    child_watchdog::keep_at_exit(path_);
    path_.clear();
}

}  // namespace installer_commons::util::ssh_mux
