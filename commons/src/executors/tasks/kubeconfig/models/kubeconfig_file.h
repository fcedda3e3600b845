#pragma once
// The operator's kubeconfig on disk: where it is, and how the installer reads and replaces it
// without leaving it readable by others or half written, and without interleaving with a
// kubectl that writes it at the same time.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

// KUBECONFIG_PATH when it is set, valid UTF-8 and names an existing file; else ".kube/config"
// under the home directory when that file exists; else nothing.
std::optional<std::filesystem::path> local_kubeconfig_path();

// Where a merged kubeconfig is written: local_kubeconfig_path(), else ".kube/config" under the
// home directory, else the relative path "~/.kube/config" as it stands.
std::filesystem::path kubeconfig_target_path();

// The whole file as bytes.
util::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// kubectl's lock on a kubeconfig: the file `<path>.lock`, created exclusively and removed when
// the lock is released. A lock that another program holds is waited for up to `wait`.
class KubeconfigLock {
public:
    static util::Result<KubeconfigLock> acquire(const std::filesystem::path& kubeconfig,
                                                std::chrono::milliseconds wait = std::chrono::seconds(5));
    KubeconfigLock(KubeconfigLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    KubeconfigLock& operator=(KubeconfigLock&&) = delete;
    KubeconfigLock(const KubeconfigLock&) = delete;
    ~KubeconfigLock();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit KubeconfigLock(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Replaces the whole file with `text`: written to a new owner-only (0600) file in the same
// folder and renamed over it. A path that is a symbolic link is written through to the file
// it points to, so the link stays. The caller holds the KubeconfigLock.
util::Status replace_kubeconfig_file(const std::filesystem::path& path, std::string_view text);

// Creates the folder and its missing ancestors, new ones owner-only (0700).
util::Status create_private_directories(const std::filesystem::path& folder);

}  // namespace installer_commons::executors::tasks::kubeconfig::models
