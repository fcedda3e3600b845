// The test server itself: every key kind logs in with OpenSSH's own client, forced commands
// run, and a restart with a new host key keeps the port.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sshd_fixture.h"

namespace {

// Runs OpenSSH's client against the fixture; answers its output and exit code.
std::pair<std::string, int> ssh_run(const qv_test::SshdFixture& sshd, const qv_test::KeyPair& key,
                                    const std::string& command) {
    std::string cmd = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                      " -o LogLevel=ERROR -i '" + key.private_key.string() + "' -p " + std::to_string(sshd.port()) +
                      " " + sshd.user() + "@127.0.0.1 '" + command + "' 2>&1";
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    int status = pclose(pipe);
    return {out, WEXITSTATUS(status)};
}

TEST(SshdFixture, LogsInRunsForcedCommandsAndRestartsWithNewHostKey) {
    qv_test::SshdFixture sshd;
    auto plain = sshd.make_key("plain", qv_test::KeyKind::ed25519);
    auto forced = sshd.make_key("forced", qv_test::KeyKind::ecdsa);
    sshd.authorize(plain);
    sshd.authorize(forced, qv_test::SshdFixture::forced_command("echo \"forced\"; exit 3"));
    sshd.start();
    ASSERT_NE(sshd.port(), 0);

    auto [out, code] = ssh_run(sshd, plain, "echo hello");
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(code, 0);
    auto [fout, fcode] = ssh_run(sshd, forced, "echo ignored");
    EXPECT_EQ(fout, "forced\n");
    EXPECT_EQ(fcode, 3);

    std::string old_host = sshd.host_public_line();
    auto port = sshd.port();
    sshd.new_host_key();
    sshd.restart();
    EXPECT_EQ(sshd.port(), port);
    EXPECT_NE(sshd.host_public_line(), old_host);
    EXPECT_EQ(ssh_run(sshd, plain, "echo again").first, "again\n");
    EXPECT_NE(sshd.log().find("Accepted publickey"), std::string::npos);
}

TEST(SshdFixture, KeyKindsAreWrittenInTheirFormats) {
    qv_test::SshdFixture sshd;
    struct Case {
        qv_test::KeyKind kind;
        const char* passphrase;
        const char* header;
    } cases[] = {
        {qv_test::KeyKind::rsa, "", "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {qv_test::KeyKind::rsa_pem, "", "-----BEGIN RSA PRIVATE KEY-----"},
        {qv_test::KeyKind::rsa_pem, "secret", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED"},
        {qv_test::KeyKind::rsa_pkcs8, "", "-----BEGIN PRIVATE KEY-----"},
        {qv_test::KeyKind::rsa_pkcs8, "secret", "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
        {qv_test::KeyKind::ed25519, "secret", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto key = sshd.make_key("k" + std::to_string(i++), c.kind, c.passphrase);
        FILE* f = fopen(key.private_key.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[128] = {};
        fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        EXPECT_EQ(std::string(buf).rfind(c.header, 0), 0u) << buf;
        EXPECT_EQ(key.public_line.rfind("ssh-", 0), 0u);
    }
}

}  // namespace
