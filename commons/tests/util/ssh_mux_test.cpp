// Ending OpenSSH connection masters through their control sockets, against Debian's ssh and a
// real sshd on loopback.
#include "util/ssh_mux.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "support/processes.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

// A seam for folders on NFS, where Linux emulates flock with a byte-range lock: an exclusive one
// needs a descriptor open for writing, which a folder's never is. This program's own flock stands
// in for the C library's; on folders it fails as `folder_flock` says.
namespace {
enum class FolderFlock { real, no_exclusive, none };
std::atomic<FolderFlock> folder_flock{FolderFlock::real};
}  // namespace

extern "C" int flock(int fd, int operation) {
    struct stat st;
    const FolderFlock mode = folder_flock.load();
    if (mode != FolderFlock::real && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        (mode == FolderFlock::none || (operation & LOCK_EX) != 0)) {
        errno = EBADF;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

namespace {

using namespace installer_commons;
namespace fs = std::filesystem;

// The process of the master listening on `socket` ("ssh: <socket> [mux]"), or 0.
pid_t master_of(const fs::path& socket) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = qv_test::read_text(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.starts_with("ssh: " + socket.string() + " [mux]")) return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

// A Unix socket bound at `path`; listening (and never accepting) or closed again, so that
// nothing answers there.
int bound_socket(const fs::path& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    EXPECT_LT(text.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path));
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

// Two masters, a socket nobody listens on and one whose listener never answers: both masters
// take the request and end, none of the waits hangs, and the folder goes with every socket.
TEST(SshMuxSshd, EveryMasterInTheFolderIsEndedAndTheFolderRemoved) {
    qv_test::SshdFixture sshd;
    const auto key = sshd.make_key("id_ed25519", qv_test::KeyKind::ed25519);
    sshd.authorize(key);
    sshd.start();
    qv_test::TempDir dir;
    const fs::path folder = dir.path / "mux";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    std::vector<pid_t> masters;
    for (const char* name : {"first", "second"}) {
        util::ChildCommand ssh{"/usr/bin/ssh",
                               {"-F", "none", "-i", key.private_key.string(), "-o", "IdentitiesOnly=yes", "-o",
                                "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "ControlMaster=auto", "-o", "ControlPersist=600", "-o",
                                "ControlPath=" + (folder / name).string(), "-p", std::to_string(sshd.port()),
                                sshd.user() + "@127.0.0.1", "true"}};
        ssh.time_limit = std::chrono::minutes(2);
        const auto run = util::run_child(ssh);
        ASSERT_TRUE(run.has_value());
        ASSERT_TRUE(run->success()) << run->stderr_bytes;
        masters.push_back(master_of(folder / name));
        ASSERT_GT(masters.back(), 0) << name;
    }
    (void)bound_socket(folder / "stale", false);
    const int silent = bound_socket(folder / "silent", true);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(util::ssh_mux::end_masters_in(folder.c_str()), 2);
    // The silent listener costs its answer limit, and nothing more.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(util::ssh_mux::answer_limit_ms) + std::chrono::seconds(10));
    for (const pid_t master : masters)
        EXPECT_TRUE(qv_test::wait_until([&] { return qv_test::process_gone(master); }, std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(folder));
    ::close(silent);

    // A folder that is gone already: nothing to do.
    EXPECT_EQ(util::ssh_mux::end_masters_in(folder.c_str()), 0);
    for (const pid_t master : masters)
        if (!qv_test::process_gone(master)) ::kill(master, SIGTERM);
}

// A connection master of the fixture's server whose control socket is `socket`; its process.
pid_t start_master(const qv_test::SshdFixture& sshd, const qv_test::KeyPair& key, const fs::path& socket) {
    util::ChildCommand ssh{"/usr/bin/ssh",
                           {"-F", "none", "-i", key.private_key.string(), "-o", "IdentitiesOnly=yes", "-o",
                            "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "ControlMaster=auto", "-o", "ControlPersist=600", "-o", "ControlPath=" + socket.string(),
                            "-p", std::to_string(sshd.port()), sshd.user() + "@127.0.0.1", "true"}};
    ssh.time_limit = std::chrono::minutes(2);
    const auto run = util::run_child(ssh);
    EXPECT_TRUE(run.has_value() && run->success()) << (run ? run->stderr_bytes : std::string("no run"));
    const pid_t master = master_of(socket);
    EXPECT_GT(master, 0) << socket;
    return master;
}

void make_old(const fs::path& path) {
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The start-up sweep of the control folders that an installer which no longer runs left behind
// (killed with its watchdog): the masters in them are asked to exit and the folders go. A live
// run's folder, one that may be starting, and what is not such a folder of this user stay.
TEST(SshMuxSshd, StartUpEndsTheMastersOfAbandonedFoldersAndRemovesThem) {
    qv_test::SshdFixture sshd;
    const auto key = sshd.make_key("id_ed25519", qv_test::KeyKind::ed25519);
    sshd.authorize(key);
    sshd.start();
    qv_test::TempDir dir;
    const fs::path root = dir.path;
    constexpr std::string_view prefix = "kelt-ssh-mux-";

    struct Folder {
        std::string name;
        bool master;
        bool dead_socket;
        bool old;
        bool removed;
    };
    const std::vector<Folder> folders = {
        {"kelt-ssh-mux-Ab3dE9", true, true, true, true},    // killed while its masters served
        {"kelt-ssh-mux-000000", false, false, true, true},  // killed before any master started
        {"kelt-ssh-mux-Zz9Zz9", false, true, false, false}, // changed just now: may be starting
        {"kelt-ssh-mux-abc", false, true, true, false},     // not a name the run makes
        {"kelt-ssh-mux-ab_d-f", false, true, true, false},
        {"other-mux-Ab3dE9", false, true, true, false},
    };
    std::vector<std::pair<std::string, pid_t>> masters;
    for (const auto& f : folders) {
        ASSERT_EQ(::mkdir((root / f.name).c_str(), 0700), 0);
        if (f.master) masters.emplace_back(f.name, start_master(sshd, key, root / f.name / "0123456789"));
        if (f.dead_socket) (void)bound_socket(root / f.name / "dead", false);
        if (f.old) make_old(root / f.name);
    }
    // A live run's folder, unchanged for long: its master is not ended.
    auto live = util::ssh_mux::MasterFolder::create(root, prefix);
    ASSERT_TRUE(live.has_value()) << live.error().chain();
    const pid_t live_master = start_master(sshd, key, live->path() / "abcdef0123");
    make_old(live->path());
    // A folder with something else in it, a link named like a folder, and one of another user.
    ASSERT_EQ(::mkdir((root / "kelt-ssh-mux-Notes1").c_str(), 0700), 0);
    std::ofstream(root / "kelt-ssh-mux-Notes1" / "notes.txt") << "kept\n";
    make_old(root / "kelt-ssh-mux-Notes1");
    ASSERT_EQ(::mkdir((root / "target").c_str(), 0700), 0);
    (void)bound_socket(root / "target" / "dead", false);
    fs::create_directory_symlink(root / "target", root / "kelt-ssh-mux-Link12");
    make_old(root / "kelt-ssh-mux-Link12");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::mkdir((root / "kelt-ssh-mux-Other1").c_str(), 0700), 0);
        ASSERT_EQ(::chown((root / "kelt-ssh-mux-Other1").c_str(), 65534, 65534), 0);
        make_old(root / "kelt-ssh-mux-Other1");
    }

    EXPECT_EQ(util::ssh_mux::remove_abandoned_folders(root, prefix), 2u);
    for (const auto& f : folders) EXPECT_EQ(fs::exists(root / f.name), !f.removed) << f.name;
    for (const auto& [name, master] : masters)
        EXPECT_TRUE(qv_test::wait_until([&] { return qv_test::process_gone(master); }, std::chrono::seconds(10)))
            << name;
    EXPECT_TRUE(fs::exists(root / "kelt-ssh-mux-Notes1" / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "kelt-ssh-mux-Link12"));
    EXPECT_TRUE(fs::is_socket(root / "target" / "dead"));
    if (as_root) {
        EXPECT_TRUE(fs::exists(root / "kelt-ssh-mux-Other1"));
    }
    EXPECT_TRUE(fs::is_directory(live->path()));
    EXPECT_FALSE(qv_test::process_gone(live_master));

    // The run ends its own masters when it is over.
    const fs::path live_path = live->path();
    live->release();
    EXPECT_TRUE(qv_test::wait_until([&] { return qv_test::process_gone(live_master); }, std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(live_path));
    for (const auto& [name, master] : masters)
        if (!qv_test::process_gone(master)) ::kill(master, SIGTERM);
    if (!qv_test::process_gone(live_master)) ::kill(live_master, SIGTERM);
}

}  // namespace

namespace {

// Folders lock as `mode` says while it lives.
struct FolderLocks {
    explicit FolderLocks(FolderFlock mode) { folder_flock.store(mode); }
    FolderLocks(const FolderLocks&) = delete;
    ~FolderLocks() { folder_flock.store(FolderFlock::real); }
};

}  // namespace

// Where a folder takes no exclusive lock (TMPDIR on NFS), the run's control folder holds a shared
// one, which another installer's sweep still meets; where it takes no lock at all the run goes on
// without, and a sweep there cannot lock the folder either, so it stays.
TEST(SshMux, AFolderWithoutAnExclusiveLockIsStillCreatedAndKeptFromSweeps) {
    constexpr std::string_view prefix = "kelt-ssh-mux-";
    for (const FolderFlock mode : {FolderFlock::no_exclusive, FolderFlock::none}) {
        SCOPED_TRACE(mode == FolderFlock::none ? "no lock" : "no exclusive lock");
        qv_test::TempDir dir;
        std::optional<FolderLocks> locks(mode);
        auto live = util::ssh_mux::MasterFolder::create(dir.path, prefix);
        ASSERT_TRUE(live.has_value()) << live.error().chain();
        make_old(live->path());
        EXPECT_EQ(util::ssh_mux::remove_abandoned_folders(dir.path, prefix), 0u);
        EXPECT_TRUE(fs::is_directory(live->path()));
        locks.reset();
        if (mode == FolderFlock::no_exclusive) {
            // A sweep whose exclusive lock works meets the run's shared one.
            EXPECT_EQ(util::ssh_mux::remove_abandoned_folders(dir.path, prefix), 0u);
            EXPECT_TRUE(fs::is_directory(live->path()));
        }
        const fs::path path = live->path();
        live->release();
        EXPECT_FALSE(fs::exists(path));
    }
}
