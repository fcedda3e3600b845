#pragma once
// The state store over one directory: config.yaml, meta.yaml and deployment-id. No open files
// and no cache: every operation reads or writes the files directly.
#include <filesystem>
#include <optional>
#include <string>

#include "context/store/context_store.h"

namespace installer_commons::context::store {

class FileStore final : public ContextStore {
public:
    // Touches nothing on disk; `state_dir` is absolute. The first operation that writes removes
    // the temporary files that interrupted saves left in the directory; those too recent then
    // (util/leftovers.h) go once they have settled: by a sweep of their own then, or at a later
    // write.
    explicit FileStore(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

    const std::filesystem::path& state_dir() const { return state_dir_; }

    std::string debug() const override;
    util::Status save_config(const InstallContext& context) override;
    util::Result<std::optional<Meta>> load() override;
    bool has_state() override;
    util::Status clear_state() override;
    util::Status mark_completed(const InstallContext& context) override;
    util::Status mark_failed(const InstallContext& context) override;
    // The id in deployment-id (trimmed), made at the first call: installers started together
    // agree on one, on a file system without hard links too (the file is then created only if
    // absent and locked while the id goes in), and a blank file is given a fresh one under its
    // lock. A reader that finds anything but a whole id looks again under that lock.
    util::Result<std::string> deployment_id() override;

private:
    void remove_stale_temporaries();
    std::filesystem::path state_dir_;
    bool swept_ = false;
    // Temporary files were kept at the last sweep for being too recent: the next write sweeps again.
    bool unsettled_left_ = false;
};

}  // namespace installer_commons::context::store
