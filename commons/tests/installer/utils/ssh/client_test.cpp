// The SSH client against Debian's sshd on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "installer/utils/ssh/client.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace ssh = installer_commons::installer::utils::ssh;
using installer_commons::util::SecretString;
using namespace std::chrono_literals;

namespace {

using qv_test::read_text;

// A listening socket that never accepts nor speaks.
struct SilentListener {
    int fd = -1;
    std::uint16_t port = 0;
    // Binds to a port the kernel picks and reads the number back, so that tests never compete for
    // a fixed port.
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The zeroed address leaves the port at 0, which asks the kernel for a free one.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Once listening, the kernel completes TCP handshakes by itself, so a client connects and
        // then waits in vain for the server's SSH greeting. Without this call it would be refused
        // at once.
        listen(fd, 16);
        socklen_t len = sizeof a;
        // Overwrites the address with the one actually bound; its port is in network byte order.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closes whatever descriptor the field holds at that moment, which ConnectionFailures relies
    // on when it swaps the socket.
    ~SilentListener() { close(fd); }
};

// One sshd and four key pairs serve the whole suite, while each test gets its own known_hosts
// path. Keys and authorisations that a test adds stay on the shared server, so key names must
// differ where tests need separate files.
class SshClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new qv_test::SshdFixture();
        plain_ = new qv_test::KeyPair(sshd_->make_key("id_plain", qv_test::KeyKind::ed25519));
        rsa_ = new qv_test::KeyPair(sshd_->make_key("id_rsa", qv_test::KeyKind::rsa));
        // Never authorised, so that ConnectionFailures has a well-formed key which the server must
        // reject.
        stranger_ = new qv_test::KeyPair(sshd_->make_key("id_stranger", qv_test::KeyKind::ed25519));
        forced_ = new qv_test::KeyPair(sshd_->make_key("id_forced", qv_test::KeyKind::ed25519));
        sshd_->authorize(*plain_);
        sshd_->authorize(*rsa_);
        // Whatever the client asks for, a login with this key yields "out", "err" and status 3,
        // values that ExitStatusSignalAndOutputs compares.
        sshd_->authorize(*forced_, qv_test::SshdFixture::forced_command("printf out; printf err >&2; exit 3"));
        sshd_->start();
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete plain_;
        delete rsa_;
        delete stranger_;
        delete forced_;
    }
    // Gives known_hosts_0, known_hosts_1 and so on. The file does not exist yet, so the first
    // connection of a test meets an unrecorded host key, whatever earlier tests did.
    void SetUp() override { known_hosts_ = sshd_->dir() / ("known_hosts_" + std::to_string(counter_++)); }

    // Without an argument the production timeouts apply; tests of the limits pass shorter ones.
    ssh::SshClientOptions options(ssh::SshTimeouts t = {}) const {
        return ssh::SshClientOptions{ssh::KnownHostsStore::open(known_hosts_), t};
    }
    ssh::SshManager manager(const qv_test::KeyPair& key, ssh::SshTimeouts t = {}) const {
        std::optional<SecretString> pass;
        // An empty passphrase in the key pair means an unencrypted key, so it is passed on as no
        // passphrase and not as an empty one.
        if (!key.passphrase.empty()) pass = SecretString(key.passphrase);
        return ssh::SshManager(installer_commons::config::SshConfig{sshd_->user(), {}, {key.private_key.string()}, pass}, options(t));
    }

    static qv_test::SshdFixture* sshd_;
    static qv_test::KeyPair *plain_, *rsa_, *stranger_, *forced_;
    // Static because googletest builds a new fixture object for each test; an ordinary member
    // would restart at 0 and hand every test the same file.
    static int counter_;
    std::filesystem::path known_hosts_;
};
qv_test::SshdFixture* SshClient::sshd_ = nullptr;
// Without initialisers these still start as null, being static, so the deletes in the teardown are
// harmless if setup stops early.
qv_test::KeyPair *SshClient::plain_, *SshClient::rsa_, *SshClient::stranger_, *SshClient::forced_;
int SshClient::counter_ = 0;

TEST_F(SshClient, EveryKeyFormatLogsInAndRunsACommand) {
    struct Case {
        const char* name;
        qv_test::KeyKind kind;
        const char* passphrase;
        const char* algorithm;
        // Text expected in the log record: the RSA rows must show a SHA-512 signature whatever the
        // file format, the other key types show None.
        const char* rsa_hash;
    } cases[] = {
        {"rsa-openssh", qv_test::KeyKind::rsa, "", "Rsa", "Some(Sha512)"},
        {"rsa-openssh-enc", qv_test::KeyKind::rsa, "secret pass", "Rsa", "Some(Sha512)"},
        {"rsa-pem", qv_test::KeyKind::rsa_pem, "", "Rsa", "Some(Sha512)"},
        {"rsa-pem-enc", qv_test::KeyKind::rsa_pem, "secret pass", "Rsa", "Some(Sha512)"},
        {"rsa-pkcs8", qv_test::KeyKind::rsa_pkcs8, "", "Rsa", "Some(Sha512)"},
        {"rsa-pkcs8-enc", qv_test::KeyKind::rsa_pkcs8, "secret pass", "Rsa", "Some(Sha512)"},
        {"ed25519", qv_test::KeyKind::ed25519, "", "Ed25519", "None"},
        {"ed25519-enc", qv_test::KeyKind::ed25519, "secret pass", "Ed25519", "None"},
        {"ecdsa", qv_test::KeyKind::ecdsa, "", "EcdsaNistP256", "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = sshd_->make_key(std::string("k_") + c.name, c.kind, c.passphrase);
        // The server is already running and is not restarted: the new key has to be accepted at
        // the next login.
        sshd_->authorize(key);
        // A new capture for each case keeps the counts of one below to this key's login.
        qv_test::LogCapture logs;
        auto m = manager(key);
        auto out = m.run_remote_command("127.0.0.1", sshd_->port(), "echo ok; echo warn >&2");
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, "ok\n");
        EXPECT_EQ(out->stderr_bytes, "warn\n");
        EXPECT_EQ(out->exit_status, 0u);
        auto label = sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port());
        // The manager keeps the identity it loaded for the login, so this is the fingerprint of
        // the key really used.
        auto fp = (*m.load_identity())->fingerprint();
        // The loose phrase is counted first, so a second authentication attempt with other details
        // would show up; the next check pins the full text of the single record.
        EXPECT_EQ(logs.matching(": authenticating with ").size(), 1u);
        EXPECT_EQ(logs.matching(label + ": authenticating with " + c.algorithm + " key (fingerprint " + fp +
                                ", rsa_hash=" + c.rsa_hash + ")")
                      .size(),
                  1u)
            << (logs.records().empty() ? "" : logs.records().back());
    }
}

TEST_F(SshClient, KeyLoadingFailuresAreClassified) {
    const auto dir = sshd_->dir();
    auto enc_openssh = sshd_->make_key("f_enc_openssh", qv_test::KeyKind::rsa, "right pass");
    auto enc_pem = sshd_->make_key("f_enc_pem", qv_test::KeyKind::rsa_pem, "right pass");
    auto enc_pkcs8 = sshd_->make_key("f_enc_pkcs8", qv_test::KeyKind::rsa_pkcs8, "right pass");
    auto enc_ed = sshd_->make_key("f_enc_ed", qv_test::KeyKind::ed25519, "right pass");
    std::ofstream(dir / "garbage") << "this is not a key\n";
    std::ofstream(dir / "binary") << std::string("\x30\x82\x01\xff\xfe", 5);
    struct Case {
        std::string path;
        // No value means that no passphrase was given, while "" is one that was given but is
        // empty. An encrypted key must fail as KeyDecrypt in both cases.
        std::optional<std::string> passphrase;
        ssh::SshErrorKind kind;
        // Only the start is fixed, because the detail after it depends on the cause of the
        // failure.
        std::string display_prefix;
    } cases[] = {
        {enc_openssh.private_key, "wrong pass", ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {enc_pem.private_key, "wrong pass", ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {enc_pkcs8.private_key, "wrong pass", ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {enc_ed.private_key, "wrong pass", ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {enc_openssh.private_key, std::nullopt, ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {enc_pem.private_key, std::nullopt, ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {enc_ed.private_key, "", ssh::SshErrorKind::KeyDecrypt, "could not decrypt private key (wrong passphrase?): "},
        {(dir / "garbage").string(), std::nullopt, ssh::SshErrorKind::KeyFormat, "invalid private key format: "},
        {(dir / "binary").string(), std::nullopt, ssh::SshErrorKind::KeyFormat, "invalid private key format: "},
        {(dir / "missing").string(), std::nullopt, ssh::SshErrorKind::KeyNotFound, "private key not found: " + (dir / "missing").string()},
        {"", std::nullopt, ssh::SshErrorKind::KeyNotFound, "private key not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.passphrase.value_or("<none>"));
        std::optional<SecretString> pass;
        // Tests for presence and not for emptiness, so the row with "" really hands an empty
        // passphrase to the loader.
        if (c.passphrase) pass = SecretString(*c.passphrase);
        auto key = ssh::load_private_key(ssh::KeyPath{c.path}, pass);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind(), c.kind) << key.error().display();
        // A search limited to position 0 returns 0 only if the text begins with the prefix, and
        // npos otherwise.
        EXPECT_EQ(key.error().display().rfind(c.display_prefix, 0), 0u) << key.error().display();
    }
    // An unencrypted key loads whatever passphrase is given; the right one decrypts.
    EXPECT_TRUE(ssh::load_private_key(ssh::KeyPath{plain_->private_key}, SecretString("anything")).has_value());
    // The same file failed above with "wrong pass", so the failure there came from the passphrase
    // and not from the file.
    EXPECT_TRUE(ssh::load_private_key(ssh::KeyPath{enc_pem.private_key}, SecretString("right pass")).has_value());
    // Here the key's text itself is passed instead of a path, and it is decrypted in the same way.
    EXPECT_TRUE(ssh::load_private_key(ssh::InlineKey{SecretString(read_text(enc_ed.private_key))}, SecretString("right pass"))
                    .has_value());
}

TEST_F(SshClient, EncryptedKeyWithoutPassphraseNeverPrompts) {
    // In a child without a terminal and with standard input closed: a prompt would either
    // block or read nothing; the load must fail at once as a decryption failure.
    for (auto kind : {qv_test::KeyKind::rsa_pem, qv_test::KeyKind::rsa_pkcs8, qv_test::KeyKind::rsa}) {
        auto key = sshd_->make_key("prompt_key", kind, "secret pass");
        int pipefd[2];
        // The child sends its result through this pipe, since a failed expectation in the forked
        // process would not reach the parent's test report.
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // A new session has no controlling terminal, so a prompt cannot get round the closed
            // standard input by opening /dev/tty.
            setsid();
            close(0);
            // If the load blocks after all, SIGALRM kills the child after 10 s. The parent then
            // reads an empty text and WIFEXITED is false, so the test fails instead of hanging.
            alarm(10);
            auto r = ssh::load_private_key(ssh::KeyPath{key.private_key}, std::nullopt);
            std::string text = r ? "loaded" : r.error().display();
            (void)!write(pipefd[1], text.data(), text.size());
            // Leaves without running exit handlers or static destructors, which belong to the test
            // process this child was copied from.
            _exit(0);
        }
        // The parent must drop its own copy of the write end, otherwise the read loop never sees
        // the end of the data once the child is gone.
        close(pipefd[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, n);
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(text, "could not decrypt private key (wrong passphrase?): encrypted key requires a passphrase");
    }
}

TEST_F(SshClient, TildeExpansion) {
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(ssh::expand_tilde("~/.ssh/id_ed25519"), "/home/op/.ssh/id_ed25519");
    EXPECT_EQ(ssh::expand_tilde("~"), "/home/op");
    // Only "~" alone or followed by a slash stands for HOME; another user's home is not looked up.
    EXPECT_EQ(ssh::expand_tilde("~op/key"), "~op/key");
    EXPECT_EQ(ssh::expand_tilde("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(ssh::expand_tilde(""), "");
    // The error names the expanded path, so the reader sees which file was really tried.
    auto missing = ssh::load_private_key(ssh::KeyPath{"~/.ssh/none"}, std::nullopt);
    EXPECT_EQ(missing.error().display(), "private key not found: /home/op/.ssh/none");
    // HOME belongs to the whole process and later tests share it, so it is put back, and an unset
    // variable becomes unset again rather than empty.
    if (old_home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
}

TEST_F(SshClient, IdentityIsLoadedOnceAndFailuresAreNotRemembered) {
    auto path = sshd_->dir() / "late_key";
    std::filesystem::remove(path);
    ssh::SshManager m(installer_commons::config::SshConfig{sshd_->user(), {}, {path.string()}, std::nullopt}, options());
    // The manager was built while the file was missing, so the key is read on demand. This failure
    // must not stick, since the file appears on the next line.
    EXPECT_EQ(m.load_identity().error().kind(), ssh::SshErrorKind::KeyNotFound);
    std::filesystem::copy_file(plain_->private_key, path);
    std::vector<ssh::PrivateKeyPtr> got(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the vector needs no lock; the threads may all
    // find the identity not yet loaded.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = *m.load_identity(); });
    for (auto& t : threads) t.join();
    // Compares the pointers, not the key contents: four separate loads of the same file would fail
    // here.
    for (auto& k : got) EXPECT_EQ(k, got[0]);
    // With the file gone, a fresh read would end in KeyNotFound.
    std::filesystem::remove(path);
    EXPECT_EQ(*m.load_identity(), got[0]);  // kept, not read again
}

TEST_F(SshClient, ManagerWithoutSettingsContactsNobody) {
    ssh::SshManager m(std::nullopt, options());
    // The port belongs to a running server, so the failure can only come from the lacking
    // settings.
    auto out = m.run_remote_command("127.0.0.1", sshd_->port(), "true");
    EXPECT_EQ(out.error().display(), "failed to connect: SshManager has no SSH identity configured");
    // A first contact would have recorded the host key, so the absent file shows that no key
    // exchange was accepted.
    EXPECT_FALSE(std::filesystem::exists(known_hosts_));
}

TEST_F(SshClient, ExitStatusSignalAndOutputs) {
    auto m = manager(*plain_);
    struct Case {
        const char* command;
        std::string out, err;
        // Empty when a signal ended the command, as in the kill row, because the server then
        // reports no exit status.
        std::optional<std::uint32_t> status;
    } cases[] = {
        {"printf 'a\\nb'; printf 'e' >&2; exit 3", "a\nb", "e", 3u},
        {"kill -9 $$", "", "", std::nullopt},
        {"echo before; exec 1>&-; sleep 0.2; echo late >&2", "before\n", "late\n", 0u},
        {"head -c 300000 /dev/zero", std::string(300000, '\0'), "", 0u},
    };
    // The third row closes stdout 0.2 s before "late" arrives on stderr, so the client may not
    // stop at the end of one stream. The fourth returns 300,000 zero bytes, which would be lost if
    // the output were handled as a C string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto out = m.run_remote_command("127.0.0.1", sshd_->port(), c.command);
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, c.out);
        EXPECT_EQ(out->stderr_bytes, c.err);
        EXPECT_EQ(out->exit_status, c.status);
    }
    // A forced command runs instead of ours.
    auto forced = manager(*forced_).run_remote_command("127.0.0.1", sshd_->port(), "echo ignored");
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(forced->stdout_bytes, "out");
    EXPECT_EQ(forced->stderr_bytes, "err");
    EXPECT_EQ(forced->exit_status, 3u);
}

TEST_F(SshClient, ConnectionFailures) {
    const std::string user = sshd_->user();
    {
        // Name resolution fails: the label shows the name as given.
        auto out = manager(*plain_).run_remote_command("nonexistent.invalid", 22, "true");
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), ssh::SshErrorKind::Connect);
        // Only the prefix is compared, since the resolver's own message follows it.
        EXPECT_EQ(out.error().display().rfind("failed to connect: " + user + "@nonexistent.invalid:22: ", 0), 0u)
            << out.error().display();
    }
    {
        // Nothing listens.
        SilentListener gone;
        auto port = gone.port;
        // Frees a port that was just in use, so nothing should be listening there and the
        // connection is refused at once.
        close(gone.fd);
        // Gives the destructor a descriptor of its own to close. The old number may by then belong
        // to another file, which a second close would hit.
        gone.fd = socket(AF_INET, SOCK_STREAM, 0);
        auto out = manager(*plain_).run_remote_command("127.0.0.1", port, "true");
        EXPECT_EQ(out.error().display(),
                  "failed to connect: " + user + "@127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
    {
        // The key is not authorised: one warn record with its fingerprint.
        qv_test::LogCapture logs;
        auto m = manager(*stranger_);
        auto out = m.run_remote_command("127.0.0.1", sshd_->port(), "true");
        auto label = user + "@127.0.0.1:" + std::to_string(sshd_->port());
        // The error names the target only; the fingerprint of the rejected key appears in the log
        // record checked below.
        EXPECT_EQ(out.error().display(), "SSH authentication failed for " + label);
        auto fp = (*m.load_identity())->fingerprint();
        EXPECT_EQ(logs.matching("warning installer_commons::installer::utils::ssh::client: " + label + ": server rejected the public key (fingerprint " + fp + ")").size(), 1u);
    }
}

TEST_F(SshClient, SilentServerTimesOutAfterTheConnectTimeout) {
    SilentListener silent;
    {
        // The first value limits the connection phase, the second the running command. Only the
        // first can apply, as the listener never gets as far as a login.
        auto m = manager(*plain_, ssh::SshTimeouts{700ms, 30s});
        auto start = std::chrono::steady_clock::now();
        auto out = m.run_remote_command("127.0.0.1", silent.port, "true");
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.error().display(), "SSH operation timed out after 700ms");
        // The lower bound shows that the client really waited; the upper one shows that 700 ms
        // replaced the default.
        EXPECT_GE(took, 700ms);
        EXPECT_LT(took, 8s);  // the production connect limit is 10 s
    }
    {
        // The production value.
        auto m = manager(*plain_);
        auto start = std::chrono::steady_clock::now();
        auto out = m.run_remote_command("127.0.0.1", silent.port, "true");
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.error().display(), "SSH operation timed out after 10s");
        // Leaves a second of slack below the 10 s limit, while the upper bound keeps this apart
        // from the command limit.
        EXPECT_GE(took, 9s);
        EXPECT_LT(took, 25s);  // the command limit is 30 s
    }
}

TEST_F(SshClient, QuietCommandEndsWithTheSessionAfterInactivity) {
    // The 800 ms count while the command is silent, and "sleep 60" writes nothing, so they run out
    // long before it ends.
    auto m = manager(*plain_, ssh::SshTimeouts{10s, 800ms});
    auto start = std::chrono::steady_clock::now();
    auto out = m.run_remote_command("127.0.0.1", sshd_->port(), "sleep 60");
    auto took = std::chrono::steady_clock::now() - start;
    auto label = sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port());
    // Running out of this limit is reported as a channel closed without an exit status, not as the
    // timeout text of the connect phase.
    EXPECT_EQ(out.error().display(),
              "SSH channel error: " + label + ": connection closed before the command reported an exit status");
    EXPECT_LT(took, 20s);
}

TEST_F(SshClient, CallLimitsStopACall) {
    auto m = manager(*plain_);
    ssh::CallLimits limits;
    // An absolute time fixed before the call, so connecting and logging in use up part of the 500
    // ms.
    limits.deadline = std::chrono::steady_clock::now() + 500ms;
    auto start = std::chrono::steady_clock::now();
    auto out = m.run_remote_command("127.0.0.1", sshd_->port(), "sleep 60", &limits);
    EXPECT_FALSE(out.has_value());
    // The call writes the reason into the caller's object, which is why it takes a pointer; the
    // error alone does not tell a deadline from a stop.
    EXPECT_EQ(limits.hit, ssh::CallLimits::Hit::deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    std::stop_source stop;
    ssh::CallLimits stoppable;
    stoppable.stop = stop.get_token();
    // The stop has to come from another thread, since this one is blocked in the call. After 300
    // ms the command is normally running.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    start = std::chrono::steady_clock::now();
    out = m.run_remote_command("127.0.0.1", sshd_->port(), "sleep 60", &stoppable);
    // Joined before the checks: the thread uses the local stop source by reference, and destroying
    // a joinable thread would end the process.
    stopper.join();
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(stoppable.hit, ssh::CallLimits::Hit::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SshClient, ConnectionsReleaseTheirSockets) {
    // Counts the process's open descriptors. The one that the directory listing opens is in both
    // counts and so cancels out.
    auto count_fds = [] {
        int n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    auto m = manager(*plain_);
    // A first connection before the baseline, so that descriptors a library opens once and keeps
    // are not taken for leaks.
    ASSERT_TRUE(m.run_remote_command("127.0.0.1", sshd_->port(), "true").has_value());
    int before = count_fds();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.run_remote_command("127.0.0.1", sshd_->port(), "true").has_value());
    // A failed connection must give its socket back as well as a successful one.
    EXPECT_FALSE(m.run_remote_command("127.0.0.1", 1, "true").has_value());
    EXPECT_EQ(count_fds(), before);

}

// An IPv6 machine in square brackets, as the wizard takes it (a zone too), is reached at the
// address alone and its key recorded under the name OpenSSH gives it; the texts name the machine
// as given.
TEST(SshClientIpv6, AMachineInBracketsIsReachedAndRecordedUnderItsAddress) {
    if (!qv_test::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1: the IPv6 path did not run";
    // A server of its own, because this one has to listen on ::1, whereas the suite's server is
    // reached at 127.0.0.1.
    qv_test::SshdFixture sshd;
    const auto key = sshd.make_key("id", qv_test::KeyKind::ed25519);
    sshd.authorize(key);
    sshd.start({"::1", {}, 0});
    const std::string port = std::to_string(sshd.port());
    int row = 0;
    for (const std::string host : {"[::1]", "[0:0::1]", "::1", "[::1%1]"}) {
        SCOPED_TRACE(host);
        // A new file for each spelling, so each connection has to write its own record instead of
        // finding the previous one.
        const auto file = sshd.dir() / ("known_hosts_" + std::to_string(++row));
        ssh::SshManager manager(installer_commons::config::SshConfig{sshd.user(), {}, {key.private_key.string()}, std::nullopt},
                                ssh::SshClientOptions{ssh::KnownHostsStore::open(file), {}});
        qv_test::LogCapture logs;
        auto out = manager.run_remote_command(host, sshd.port(), "echo ok");
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(out->stdout_bytes, "ok\n");
        // The three spellings without a zone share one field, such as [::1]:2222 for port 2222.
        // The zone row asks host_field, because zone 1 is recorded under an interface name that
        // depends on the machine.
        const std::string field = host == "[::1%1]" ? ssh::KnownHostsStore::host_field("::1%1", sshd.port()) : "[::1]:" + port;
        EXPECT_TRUE(read_text(file).starts_with(field + " ssh-ed25519 ")) << read_text(file);
        // The log keeps the host as typed: "[0:0::1]" appears unshortened and "::1" gets no
        // brackets, unlike in the recorded field.
        EXPECT_EQ(logs.matching(sshd.user() + "@" + host + ":" + port + ": authenticating with Ed25519 key").size(), 1u);
    }
}

}  // namespace
