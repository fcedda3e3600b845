// Ending OpenSSH connection masters through their control sockets, against Debian's ssh and a
// real sshd on loopback.
#include "util/ssh_mux.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/processes.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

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

}  // namespace
