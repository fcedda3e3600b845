/*
 * Finds the kubeconfig on this machine, reads its bytes and replaces it under a lock file. Path
 * lookup prefers a file that exists and otherwise settles on the home location. Reading and
 * replacing do not take the lock themselves, so a caller that reads, merges and writes back must
 * hold one KubeconfigLock over the whole span. Failures come back as results whose messages name
 * the path.
 */
#include "executors/tasks/kubeconfig/models/kubeconfig_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/atomic_file.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::kubeconfig::models {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Follows symbolic links, so a link to a regular file counts; a lookup error counts as no file.
bool is_existing_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> home_kubeconfig() {
    const std::string home = util::expand_tilde("~");
    // A tilde that comes back unexpanded means no home folder is known.
    if (home == "~") return std::nullopt;
    return fs::path(home) / ".kube" / "config";
}

// The file a path finally names, following symbolic links (also a dangling one, whose target
// the write then creates).
util::Result<fs::path> resolve_links(fs::path path) {
    // The hop limit ends a cycle of links, which would otherwise loop forever.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::is_symlink(status)) return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return util::fail("Failed to read the link " + quoted(path) + ": " + ec.message());
        // A relative target is relative to the link's folder: /a/config linking to ../b/c gives
        // /a/../b/c.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return util::fail("Too many levels of symbolic links at " + quoted(path));
}

}  // namespace

std::optional<fs::path> local_kubeconfig_path() {
    // The variable wins only if it names an existing regular file; otherwise the home file is
    // tried.
    if (const char* env = std::getenv("KUBECONFIG_PATH"); env != nullptr && util::is_valid_utf8(env)) {
        if (is_existing_file(env)) return fs::path(env);
    }
    if (auto home = home_kubeconfig(); home && is_existing_file(*home)) return home;
    return std::nullopt;
}

fs::path kubeconfig_target_path() {
    if (auto local = local_kubeconfig_path()) return *local;
    if (auto home = home_kubeconfig()) return *home;
    return fs::path("~/.kube/config");
}

util::Result<std::string> read_file_bytes(const fs::path& path) {
    auto read = util::read_whole_file(path);
    if (!read) return util::fail("Failed to read " + quoted(path) + ": " + read.error().text());
    return std::move(*read);
}

util::Result<KubeconfigLock> KubeconfigLock::acquire(const fs::path& kubeconfig, std::chrono::milliseconds wait) {
    fs::path lock = kubeconfig;
    lock += ".lock";
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // O_EXCL makes creation fail if the file exists, so only one process gets the lock. The
        // file's existence is the lock, hence the descriptor can be closed at once.
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return KubeconfigLock(lock);
        }
        if (errno != EEXIST)
            return util::fail("Failed to lock " + quoted(kubeconfig) + ": cannot create " + quoted(lock) + ": " +
                              std::strerror(errno));
        // Checked after the attempt, so a zero wait still tries once.
        if (std::chrono::steady_clock::now() >= until)
            return util::fail("Failed to lock " + quoted(kubeconfig) + ": " + quoted(lock) +
                              " exists (another program is writing the kubeconfig; remove the lock file if none is)");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

KubeconfigLock::~KubeconfigLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

util::Status replace_kubeconfig_file(const fs::path& path, std::string_view text) {
    // Writing to the resolved target keeps the operator's link in place.
    const fs::path target = QV_TRY(resolve_links(path));
    return util::write_file_atomically(target, text, util::FileMode::owner_only);
}

util::Status create_private_directories(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    // Parents come first, since mkdir creates one level; the recursion ends at an existing folder
    // or an empty path.
    QV_TRY_VOID(create_private_directories(folder.parent_path()));
    // EEXIST is accepted because another process may create the folder after the check above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return util::fail("Failed to create the folder " + quoted(folder) + ": " + std::strerror(errno));
    return {};
}

}  // namespace installer_commons::executors::tasks::kubeconfig::models
