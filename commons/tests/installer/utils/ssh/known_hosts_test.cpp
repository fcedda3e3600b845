// The server-key policy against real sshd host keys.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "installer/utils/ssh/client.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

namespace ssh = installer_commons::installer::utils::ssh;

namespace {

using qv_test::read_text;

// "type base64" of a public line (the comment dropped).
std::string key_part(const std::string& public_line) {
    std::istringstream in(public_line);
    std::string type, b64;
    in >> type >> b64;
    return type + " " + b64;
}

std::string run_capture(const std::string& command, int& code) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    code = WEXITSTATUS(status);
    return out;
}

struct Target {
    qv_test::SshdFixture sshd;
    qv_test::KeyPair key;
    Target() : key(sshd.make_key("id", qv_test::KeyKind::ed25519)) {
        sshd.authorize(key);
        sshd.start();
    }
    std::expected<ssh::CommandOutput, ssh::SshError> run(const std::filesystem::path& known_hosts) {
        ssh::SshManager m(installer_commons::config::SshConfig{sshd.user(), {}, {key.private_key.string()}, std::nullopt},
                          ssh::SshClientOptions{ssh::KnownHostsStore::open(known_hosts), {}});
        return m.run_remote_command("127.0.0.1", sshd.port(), "echo ran");
    }
    std::string label() const { return sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()); }
};

TEST(SshServerKey, FirstKeyIsRecordedThenRequiredAndAChangedKeyIsRefusedBeforeLogin) {
    Target t;
    const auto file = t.sshd.dir() / "state" / "known_hosts";
    const std::string field = "[127.0.0.1]:" + std::to_string(t.sshd.port());

    ASSERT_TRUE(t.run(file).has_value());
    EXPECT_EQ(read_text(file), field + " " + key_part(t.sshd.host_public_line()) + "\n");
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int code = -1;
    std::string found = run_capture("ssh-keygen -F '" + field + "' -f '" + file.string() + "'", code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(found.find(key_part(t.sshd.host_public_line())), std::string::npos) << found;

    // Same key: accepted, record unchanged.
    const std::string recorded = read_text(file);
    ASSERT_TRUE(t.run(file).has_value());
    EXPECT_EQ(read_text(file), recorded);

    // A new host key of the same type, then one of another type: refused, and the server
    // never sees an authentication attempt.
    for (const char* type : {"ed25519", "rsa"}) {
        SCOPED_TRACE(type);
        t.sshd.new_host_key(type);
        t.sshd.restart();
        const std::size_t log_start = t.sshd.log().size();
        qv_test::LogCapture logs;
        auto out = t.run(file);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), ssh::SshErrorKind::HostKeyRejected);
        EXPECT_EQ(out.error().display(), "host key rejected for " + t.label());
        EXPECT_EQ(read_text(file), recorded);
        EXPECT_EQ(logs.matching("differs from the one recorded in " + file.string() + "; if the machine was rebuilt, "
                                "remove the old entry with ssh-keygen -R '" + field + "' -f " + file.string())
                      .size(),
                  1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string server_log = t.sshd.log().substr(log_start);
        EXPECT_EQ(server_log.find("publickey"), std::string::npos) << server_log;
        EXPECT_EQ(server_log.find("Accepted"), std::string::npos) << server_log;
    }

    // The operator removes the entry: the next connection records the new key.
    EXPECT_EQ(run_capture("ssh-keygen -R '" + field + "' -f '" + file.string() + "' 2>&1", code).empty(), false);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(t.run(file).has_value());
    EXPECT_NE(read_text(file).find(field + " " + key_part(t.sshd.host_public_line())), std::string::npos);
}

TEST(SshServerKey, TwoPortsAreTwoTargetsAndHashedEntriesMatch) {
    Target a, b;
    const auto file = a.sshd.dir() / "known_hosts";
    ASSERT_TRUE(a.run(file).has_value());
    ASSERT_TRUE(b.run(file).has_value());
    EXPECT_EQ(read_text(file), "[127.0.0.1]:" + std::to_string(a.sshd.port()) + " " + key_part(a.sshd.host_public_line()) +
                               "\n[127.0.0.1]:" + std::to_string(b.sshd.port()) + " " +
                               key_part(b.sshd.host_public_line()) + "\n");
    // Hashed by the operator with ssh-keygen -H: still recognised, nothing added.
    int code = -1;
    run_capture("ssh-keygen -H -f '" + file.string() + "' 2>&1", code);
    ASSERT_EQ(code, 0);
    const std::string hashed = read_text(file);
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u);
    ASSERT_TRUE(a.run(file).has_value());
    ASSERT_TRUE(b.run(file).has_value());
    EXPECT_EQ(read_text(file), hashed);
}

TEST(SshServerKey, UnusableRecordRefusesTheKey) {
    Target t;
    const auto dir_as_file = t.sshd.dir() / "a_directory";
    std::filesystem::create_directories(dir_as_file);
    std::ofstream(t.sshd.dir() / "plain_file") << "x";
    for (const auto& file : {dir_as_file, t.sshd.dir() / "plain_file" / "known_hosts"}) {
        SCOPED_TRACE(file.string());
        qv_test::LogCapture logs;
        auto out = t.run(file);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().display(), "host key rejected for " + t.label());
        EXPECT_EQ(logs.matching("refusing the host key of [127.0.0.1]:" + std::to_string(t.sshd.port())).size(), 1u);
    }
}

TEST(SshServerKey, ConcurrentFirstConnectionsAddOneEntry) {
    Target t;
    const auto file = t.sshd.dir() / "known_hosts";
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (t.run(file)) ++ok;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(read_text(file), "[127.0.0.1]:" + std::to_string(t.sshd.port()) + " " + key_part(t.sshd.host_public_line()) + "\n");
}

// The host field is the name OpenSSH's ssh writes (and looks up) for the same host and port, so
// that ansible-playbook's ssh finds the installer's record: the real ssh reaches the server
// through a ProxyCommand here, so that any address and port can be named.
TEST(SshServerKey, HostFieldIsTheNameOpenSshGivesTheHost) {
    char lo[IF_NAMESIZE] = {};
    ASSERT_NE(::if_indextoname(1, lo), nullptr);
    const struct {
        std::string host;
        std::uint16_t port;
        std::string field;
    } rows[] = {
        {"127.0.0.1", 22, "127.0.0.1"},
        {"10.0.0.5", 2222, "[10.0.0.5]:2222"},
        {"fd00::5", 2222, "[fd00::5]:2222"},
        {"fd00::5", 22, "fd00::5"},
        {"FD00:0:0::5", 22, "fd00::5"},
        {"fd00:0000::0005", 2222, "[fd00::5]:2222"},
        {"fe80::1%1", 22, std::string("fe80::1%") + lo},
        {"Node1.Example", 22, "node1.example"},
    };
    Target t;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host + " port " + std::to_string(row.port));
        EXPECT_EQ(ssh::KnownHostsStore::host_field(row.host, row.port), row.field);

        installer_commons::util::ChildCommand ssh;
        ssh.program = "/usr/bin/ssh";
        const auto file = t.sshd.dir() / "openssh_known_hosts";
        std::filesystem::remove(file);
        ssh.args = {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
                    "-o", "UserKnownHostsFile=" + file.string(), "-o", "GlobalKnownHostsFile=/dev/null",
                    "-o", "IdentitiesOnly=yes", "-i", t.key.private_key.string(),
                    "-o", "ProxyCommand=nc 127.0.0.1 " + std::to_string(t.sshd.port()),
                    "-p", std::to_string(row.port), "-l", t.sshd.user(), row.host, "true"};
        ssh.time_limit = std::chrono::minutes(2);
        auto run = installer_commons::util::run_child(ssh);
        ASSERT_TRUE(run.has_value());
        ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
        const std::string written = read_text(file);
        EXPECT_EQ(written.substr(0, written.find(' ')), row.field) << written;
    }
}


// The record's path reaches libssh, which reads the file to choose the host-key algorithm, as
// the path given: a state folder with '%' in its name ('%d' and '%h' included) neither fails
// every connection nor makes it read another file. The machine offers an Ed25519 and an RSA key
// and only the RSA one is recorded: a connection succeeds only when the recorded type was
// asked for first.
TEST(SshServerKey, AStateFolderWithPercentSignsIsReadAsNamed) {
    qv_test::SshdFixture sshd;
    const auto key = sshd.make_key("id", qv_test::KeyKind::ed25519);
    sshd.authorize(key);
    const auto rsa_host = sshd.make_key("host_rsa", qv_test::KeyKind::rsa);
    sshd.add_config("HostKey " + rsa_host.private_key.string() + "\n");
    sshd.start();
    const std::string field = "[127.0.0.1]:" + std::to_string(sshd.port());
    for (const char* folder : {"st-a%b", "st%", "%d", "%h", "100%%", "plain"}) {
        SCOPED_TRACE(folder);
        const auto file = sshd.dir() / "states" / folder / "known_hosts";
        std::filesystem::create_directories(file.parent_path());
        const std::string record = field + " " + key_part(rsa_host.public_line) + "\n";
        std::ofstream(file) << record;
        ssh::SshManager m(installer_commons::config::SshConfig{sshd.user(), {}, {key.private_key.string()}, std::nullopt},
                          ssh::SshClientOptions{ssh::KnownHostsStore::open(file), {}});
        auto out = m.run_remote_command("127.0.0.1", sshd.port(), "echo ran");
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, "ran\n");
        EXPECT_EQ(read_text(file), record);
    }
}

}  // namespace
