#include "config/cert_manager_input.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/env_guard.h"
#include "support/http_recorder.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/tls_files.h"
#include "util/log.h"

namespace {

using namespace installer_commons;
using config::CertManagerInput;
using config::Http01Options;
using config::Infrastructure;
using config::KubernetesProvisioningNodeConfig;
namespace fs = std::filesystem;
namespace ssh = installer::utils::ssh;

constexpr const char* token = "7b0e3d52-6f1c-4b8e-9a43-2c5d8e1f0a9b";

// Records of the pre-check's log target.
class LogCapture {
public:
    LogCapture() {
        log::set_listener([this](std::string_view target, log::Level level, std::string_view message) {
            if (target != "installer_commons::config::cert_manager_input") return;
            std::lock_guard lock(mutex_);
            records_.emplace_back(level, std::string(message));
        });
    }
    ~LogCapture() { log::set_listener(nullptr); }
    std::vector<std::string> at(log::Level level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [l, m] : records_)
            if (l == level) out.push_back(m);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> records_;
};

// The probe's own records, without those of responders that failed (a responder's failure
// may come before the probe ends or not, depending on the machine's load).
std::vector<std::string> without_responders(std::vector<std::string> records) {
    std::erase_if(records, [](const std::string& m) { return m.starts_with("HTTP-01 validation: nc listener on "); });
    return records;
}

std::string error_json(const std::optional<config::validation::FieldErrorMap>& map) {
    return map ? map->to_json().dump() : "null";
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-cert-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

TEST(CertManagerManual, FileChecks) {
    TempDir dir;
    qv_test::TlsFiles tls;
    const auto key = tls.key("key.pem", qv_test::TlsKey::ec);
    fs::copy_file(tls.certificate("empty.pem", key), dir.path / "empty.pem");
    fs::copy_file(key, dir.path / "key.pem");
    fs::create_directory(dir.path / "folder");
    fs::create_symlink(dir.path / "key.pem", dir.path / "link.pem");
    fs::create_symlink(dir.path / "gone.pem", dir.path / "dangling.pem");
    qv_test::EnvGuard env;
    env.set("HOME", dir.path.string());
    const std::string d = dir.path.string();
    const struct {
        std::string cert, key, expected;
    } cases[] = {
        {d + "/empty.pem", d + "/link.pem", "null"},
        {"~/empty.pem", "~/key.pem", "null"},
        {d + "/missing.pem", d + "/folder",
         R"({"cert_path":[{"code":"cert_file_missing","message":"Certificate file not found: )" + d +
             R"(/missing.pem","params":{}}],"key_path":[{"code":"cert_file_missing","message":"Private key file not found: )" +
             d + R"(/folder","params":{}}]})"},
        {"~/nothing.pem", d + "/dangling.pem",
         R"({"cert_path":[{"code":"cert_file_missing","message":"Certificate file not found: )" + d +
             R"(/nothing.pem","params":{}}],"key_path":[{"code":"cert_file_missing","message":"Private key file not found: )" +
             d + R"(/dangling.pem","params":{}}]})"},
        {"~user/empty.pem", "/dev/null",
         R"({"cert_path":[{"code":"cert_file_missing","message":"Certificate file not found: ~user/empty.pem","params":{}}],)"
         R"("key_path":[{"code":"cert_file_missing","message":"Private key file not found: /dev/null","params":{}}]})"},
    };
    for (const auto& c : cases) {
        CertManagerInput input{CertManagerInput::Manual{c.cert, c.key}};
        EXPECT_EQ(error_json(config::validate_cert_manager_input(input, "", std::nullopt, std::nullopt)), c.expected)
            << c.cert << " " << c.key;
    }
}

// Files that exist but are no TLS certificate or key: an SSH key pair, an empty file, the two
// swapped. PKCS#1 and SEC 1 keys pass.
TEST(CertManagerManual, ContentChecks) {
    TempDir dir;
    const std::string d = dir.path.string();
    qv_test::TlsFiles tls;
    const auto rsa = tls.key("rsa.pem", qv_test::TlsKey::rsa_pkcs1);
    const auto ec = tls.key("ec.pem", qv_test::TlsKey::ec_sec1);
    fs::copy_file(rsa, dir.path / "rsa.pem");
    fs::copy_file(ec, dir.path / "ec.pem");
    // Text before the block, as `openssl x509 -text` or a browser's export writes it.
    std::ofstream(dir.path / "cert.pem") << "subject=CN=x\n" << qv_test::read_text(tls.certificate("cert.pem", rsa));
    fs::copy_file(tls.certificate("ec-cert.pem", ec), dir.path / "ec-cert.pem");
    std::ofstream(dir.path / "id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\n";
    std::ofstream(dir.path / "id_ed25519.pub") << "ssh-ed25519 AAAAC3Nz user@host\n";
    std::ofstream(dir.path / "empty").close();
    const auto not_cert = [&](const std::string& name) {
        return R"({"code":"cert_not_pem_certificate","message":"Certificate file holds no PEM certificate (-----BEGIN CERTIFICATE-----): )" +
               d + "/" + name + R"(","params":{}})";
    };
    const auto not_key = [&](const std::string& name) {
        return R"({"code":"cert_key_not_pem","message":"Private key file holds no PEM private key for TLS (an SSH key cannot be used): )" +
               d + "/" + name + R"(","params":{}})";
    };
    const struct {
        std::string cert, key, expected;
    } cases[] = {
        {"cert.pem", "rsa.pem", "null"},
        {"ec-cert.pem", "ec.pem", "null"},
        {"id_ed25519.pub", "id_ed25519", R"({"cert_path":[)" + not_cert("id_ed25519.pub") + R"(],"key_path":[)" + not_key("id_ed25519") + "]}"},
        {"empty", "cert.pem", R"({"cert_path":[)" + not_cert("empty") + R"(],"key_path":[)" + not_key("cert.pem") + "]}"},
        {"rsa.pem", "rsa.pem", R"({"cert_path":[)" + not_cert("rsa.pem") + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        CertManagerInput input{CertManagerInput::Manual{d + "/" + c.cert, d + "/" + c.key}};
        EXPECT_EQ(error_json(config::validate_cert_manager_input(input, "", std::nullopt, std::nullopt)), c.expected);
    }
}

// Files that hold their PEM blocks but cannot serve TLS together: a key of another certificate,
// a certificate outside its validity dates, an encrypted key, a block that does not read. The
// first certificate of a full chain is the one the key must belong to.
TEST(CertManagerManual, PairChecks) {
    using qv_test::TlsKey;
    qv_test::TlsFiles tls;
    const auto key_a = tls.key("a.key", TlsKey::rsa);
    const auto key_b = tls.key("b.key", TlsKey::rsa);
    const auto key_ec = tls.key("ec.key", TlsKey::ec);
    const auto key_ed = tls.key("ed.key", TlsKey::ed25519);
    const auto key_pkcs8_encrypted = tls.key("enc8.key", TlsKey::rsa_encrypted);
    const auto key_pkcs1_encrypted = tls.key("enc1.key", TlsKey::rsa_pkcs1_encrypted);
    const auto cert_a = tls.certificate("a.pem", key_a);
    const auto cert_b = tls.certificate("b.pem", key_b);
    const auto cert_ec = tls.certificate("ec.pem", key_ec);
    const auto cert_ed = tls.certificate("ed.pem", key_ed);
    const auto chain_ec = tls.chain("fullchain.pem", key_ec);
    const auto chain_ca_first = tls.chain("ca-first.pem", key_ec, true);
    const auto expired_a = tls.certificate("expired.pem", key_a, "20200101000000Z", "20210101000000Z");
    const auto future_a = tls.certificate("future.pem", key_a, "20900101000000Z", "20910101000000Z");
    const auto cert_enc8 = tls.certificate("enc8.pem", key_pkcs8_encrypted);
    const auto cert_enc1 = tls.certificate("enc1.pem", key_pkcs1_encrypted);
    using qv_test::BadTime;
    using qv_test::CertDate;
    const auto expired_month_13 = tls.with_bad_date("month13.pem", expired_a, CertDate::not_after, BadTime::month_13);
    const auto expired_letter = tls.with_bad_date("letter.pem", expired_a, CertDate::not_after, BadTime::letter);
    const auto expired_no_zone = tls.with_bad_date("nozone.pem", expired_a, CertDate::not_after, BadTime::no_zone);
    const auto valid_bad_start = tls.with_bad_date("badstart.pem", cert_a, CertDate::not_before, BadTime::month_13);
    const fs::path bad_cert = tls.dir() / "bad.pem";
    const fs::path bad_key = tls.dir() / "bad.key";
    std::ofstream(bad_cert) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::ofstream(bad_key) << "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n";

    const auto error = [](const char* code, const std::string& message) {
        return R"([{"code":")" + std::string(code) + R"(","message":")" + message + R"(","params":{}}])";
    };
    const auto mismatch = [&](const fs::path& key) {
        return R"({"key_path":)" + error("cert_key_mismatch", "Private key does not belong to the certificate: " + key.string()) + "}";
    };
    const auto encrypted = [&](const fs::path& key) {
        return R"({"key_path":)" +
               error("cert_key_encrypted", "Private key file is protected by a passphrase; give the key without one: " + key.string()) +
               "}";
    };
    const auto undated = [&](const fs::path& cert) {
        return R"({"cert_path":)" +
               error("cert_unreadable",
                     "Certificate file holds a certificate whose validity dates cannot be read: " + cert.string()) +
               "}";
    };
    const std::string expired = R"("cert_path":)" + error("cert_expired", "Certificate has expired (on 2021-01-01 00:00:00 UTC): " + expired_a.string());
    const struct {
        fs::path cert, key;
        std::string expected;
    } cases[] = {
        {cert_a, key_a, "null"},
        {cert_ec, key_ec, "null"},
        {cert_ed, key_ed, "null"},
        {chain_ec, key_ec, "null"},
        {cert_a, key_b, mismatch(key_b)},
        {cert_b, key_a, mismatch(key_a)},
        {cert_ec, key_a, mismatch(key_a)},
        {cert_a, key_ec, mismatch(key_ec)},
        {chain_ca_first, key_ec, mismatch(key_ec)},
        {expired_a, key_a, "{" + expired + "}"},
        {expired_a, key_b, "{" + expired + R"(,"key_path":)" +
                               error("cert_key_mismatch", "Private key does not belong to the certificate: " + key_b.string()) + "}"},
        {future_a, key_a,
         R"({"cert_path":)" +
             error("cert_not_yet_valid", "Certificate is not valid yet (valid from 2090-01-01 00:00:00 UTC): " + future_a.string()) + "}"},
        {cert_enc8, key_pkcs8_encrypted, encrypted(key_pkcs8_encrypted)},
        {cert_enc1, key_pkcs1_encrypted, encrypted(key_pkcs1_encrypted)},
        {bad_cert, key_a,
         R"({"cert_path":)" +
             error("cert_unreadable", "Certificate file holds a PEM certificate that cannot be read: " + bad_cert.string()) + "}"},
        {expired_month_13, key_a, undated(expired_month_13)},
        {expired_letter, key_a, undated(expired_letter)},
        {expired_no_zone, key_a, undated(expired_no_zone)},
        {valid_bad_start, key_a, undated(valid_bad_start)},
        {cert_a, bad_key,
         R"({"key_path":)" +
             error("cert_key_unreadable", "Private key file holds a PEM private key that cannot be read: " + bad_key.string()) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert.filename().string() + " " + c.key.filename().string());
        CertManagerInput input{CertManagerInput::Manual{c.cert.string(), c.key.string()}};
        EXPECT_EQ(error_json(config::validate_cert_manager_input(input, "", std::nullopt, std::nullopt)), c.expected);
    }
}

// A file that exists but cannot be opened is refused under its field with the system's reason.
TEST(CertManagerManual, UnreadableFiles) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    qv_test::TlsFiles tls;
    const auto key = tls.key("a.key", qv_test::TlsKey::ec);
    const auto cert = tls.certificate("a.pem", key);
    fs::permissions(cert, fs::perms::none);
    fs::permissions(key, fs::perms::none);
    CertManagerInput input{CertManagerInput::Manual{cert.string(), key.string()}};
    EXPECT_EQ(error_json(config::validate_cert_manager_input(input, "", std::nullopt, std::nullopt)),
              R"({"cert_path":[{"code":"cert_unreadable","message":"Certificate file cannot be read (Permission denied): )" +
                  cert.string() +
                  R"(","params":{}}],"key_path":[{"code":"cert_key_unreadable","message":"Private key file cannot be read (Permission denied): )" +
                  key.string() + R"(","params":{}}]})");
}

TEST(CertManagerMethods, WithoutNetwork) {
    const std::string only_vms =
        R"({"http01":[{"code":"http01_validation_failed","message":"HTTP01 validation is only supported  when VMs are only provisioned","params":{}}]})";
    const CertManagerInput http01{CertManagerInput::Http01{"ops@example.com"}};
    config::SshConfig ssh_config{"root", {"/k.pub"}, {"/k"}, std::nullopt};
    EXPECT_EQ(error_json(config::validate_cert_manager_input(http01, "example.com", std::nullopt, ssh_config)), only_vms);
    const Infrastructure full{Infrastructure::FullInstall{}};
    EXPECT_EQ(error_json(config::validate_cert_manager_input(http01, "example.com", full, ssh_config)), only_vms);
    // Existing machines but no SSH settings: nothing to check, not even the name.
    const Infrastructure existing{Infrastructure::K8sInstallation{{{{"10.0.0.1"}}, {}}}};
    EXPECT_EQ(error_json(config::validate_cert_manager_input(http01, "nonexistent.invalid", existing, std::nullopt)), "null");

    CertManagerInput::Dns01 dns01;
    EXPECT_EQ(error_json(config::validate_cert_manager_input(CertManagerInput{dns01}, "", std::nullopt, std::nullopt)),
              R"({"credentials":[{"code":"dns01_missing_credentials","message":"DNS01 resolver credentials are required","params":{}}]})");
    dns01.credentials["api-token"] = "";
    EXPECT_EQ(error_json(config::validate_cert_manager_input(CertManagerInput{dns01}, "", std::nullopt, std::nullopt)), "null");
}

TEST(Http01Responder, CommandText) {
    EXPECT_EQ(config::token_responder_command(token, std::chrono::seconds(15), 80),
              std::string("timeout 15 bash -c 'while true; do printf \"HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n"
                          "Content-Length: 36\\r\\nConnection: close\\r\\n\\r\\n") +
                  token + "\" | sudo nc -l -p 80 -q 1; done'");
}

// A real sshd on loopback standing in for the nodes.
class Http01Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new qv_test::SshdFixture();
        key_ = new qv_test::KeyPair(sshd_->make_key("id_ed25519", qv_test::KeyKind::ed25519));
        sshd_->start({.listen_host = "127.0.0.1", .extra_listen_hosts = {"127.0.0.2"}});
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete key_;
        sshd_ = nullptr;
        key_ = nullptr;
    }
    void SetUp() override { sshd_->clear_authorized(); }

    config::SshConfig ssh_settings() const {
        return config::SshConfig{sshd_->user(), {key_->public_key}, {key_->private_key}, std::nullopt};
    }
    KubernetesProvisioningNodeConfig node(const std::string& host) const {
        return KubernetesProvisioningNodeConfig{host, sshd_->port(), std::nullopt, std::nullopt};
    }
    Http01Options short_options(std::uint16_t probe_port) const {
        Http01Options o;
        o.pause_before_first_request = std::chrono::milliseconds(50);
        o.attempts = 3;
        o.request_timeout = std::chrono::milliseconds(500);
        o.pause_after_failure = std::chrono::milliseconds(20);
        o.responder_lifetime = std::chrono::seconds(3);
        o.responder_wait = std::chrono::seconds(3);
        o.probe_port = probe_port;
        o.listener_port = probe_port;
        o.make_token = [] { return std::string(token); };
        o.ssh.known_hosts = ssh::KnownHostsStore::open(sshd_->dir() / ("known_hosts_" + std::to_string(counter_++)));
        return o;
    }
    static std::size_t logins() {
        const auto log = sshd_->log();
        std::size_t n = 0;
        for (std::size_t pos = log.find("Accepted publickey"); pos != std::string::npos;
             pos = log.find("Accepted publickey", pos + 1))
            ++n;
        return n;
    }

    static inline qv_test::SshdFixture* sshd_ = nullptr;
    static inline qv_test::KeyPair* key_ = nullptr;
    static inline int counter_ = 0;
};

TEST_F(Http01Probe, UnresolvableDomainMakesNoConnection) {
    sshd_->authorize(*key_);
    const auto before = logins();
    for (const std::string domain : {"nonexistent.invalid", ""}) {
        LogCapture capture;
        const auto outcome =
            config::check_http01_reachability({node("127.0.0.1")}, ssh_settings(), domain, short_options(1));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "DNS resolution failed: Failed to resolve domain name");
        ASSERT_EQ(capture.at(log::Level::warn).size(), 1u);
        EXPECT_TRUE(capture.at(log::Level::warn)[0].starts_with("HTTP-01 validation: DNS check failed: "));
    }
    EXPECT_EQ(logins(), before);
}

TEST_F(Http01Probe, FastPathAndEmptyNodeList) {
    sshd_->authorize(*key_);
    const auto before = logins();
    const struct {
        std::string node, domain;
    } passing[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"},
                   // An IPv6 machine as the wizard takes it, in brackets, in any spelling.
                   {"[::1]", "::1"}, {"[0:0::1]", "::1"}, {"[::1]", "0::1"}};
    for (const auto& c : passing) {
        LogCapture capture;
        EXPECT_TRUE(config::check_http01_reachability({node("10.9.9.9"), node(c.node)}, ssh_settings(), c.domain,
                                                      short_options(1)))
            << c.node;
        EXPECT_EQ(capture.at(log::Level::info).back(),
                  "HTTP-01 validation: DNS check passed \xE2\x80\x94 '" + c.domain + "' resolves to a node address.");
    }
    EXPECT_EQ(logins(), before);

    LogCapture capture;
    const auto outcome = config::check_http01_reachability({}, ssh_settings(), "127.0.0.1", short_options(1));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "HTTP reachability check failed: Failed to reach domain");
    EXPECT_EQ(capture.at(log::Level::warn),
              std::vector<std::string>{
                  "HTTP-01 validation: HTTP reachability check failed: HTTP-01 validation: node list is empty"});
}

TEST_F(Http01Probe, TokenServedOnThePortPassesAndStopsTheResponders) {
    // The responders' logins run a command that would hold the session for 30 s.
    sshd_->authorize(*key_, qv_test::SshdFixture::forced_command("sleep 30"));
    const struct {
        int status;
        std::string body;
    } cases[] = {{200, token}, {404, std::string("<html>") + token + "</html>"}};
    for (const auto& c : cases) {
        qv::test::HttpRecorder server(nlohmann::json{{"GET /", {{"status", c.status}, {"body", c.body}}}});
        // A node named by host name never matches the domain's address: the probe runs.
        auto options = short_options(static_cast<std::uint16_t>(server.port()));
        options.pause_before_first_request = std::chrono::milliseconds(500);
        const auto start = std::chrono::steady_clock::now();
        LogCapture capture;
        EXPECT_TRUE(config::check_http01_reachability({node("localhost"), node("127.0.0.2")}, ssh_settings(),
                                                      "127.0.0.1", options));
        // Well below the 30 s that the responders' sessions would hold the check.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(capture.at(log::Level::warn).empty());
        EXPECT_EQ(capture.at(log::Level::info).back(), "HTTP-01 validation: HTTP reachability check passed.");
    }
    // Both responders logged in while the probe ran.
    EXPECT_GE(logins(), 2u);
}

TEST_F(Http01Probe, PartialTokenFailsEveryAttempt) {
    const std::string partial(token, 20);
    qv::test::HttpRecorder server(nlohmann::json{{"GET /", {{"status", 200}, {"body", partial}}}});
    // No SSH login works: a responder that cannot connect does not stop the probe.
    auto options = short_options(static_cast<std::uint16_t>(server.port()));
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = config::check_http01_reachability({node("localhost")}, ssh_settings(), "127.0.0.1", options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "HTTP reachability check failed: Failed to reach domain");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50 + 3 * 20));
    const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < 3; ++attempt)
        expected.push_back("HTTP-01 validation: token mismatch on attempt " + std::to_string(attempt) + " (body: \"" +
                           partial + "\"), retrying...");
    expected.push_back(std::string("HTTP-01 validation: HTTP reachability check failed: Failed to validated token: expected ") +
                       token + ", got " + partial);
    EXPECT_EQ(without_responders(capture.at(log::Level::warn)), expected);
    EXPECT_EQ(server.requests().size(), 3u);
}

// A responder that cannot reach its node is logged: the probe ignores it, but it is the likely
// reason why the token is never served.
TEST_F(Http01Probe, AFailedResponderIsLogged) {
    // A port on which nothing listens: the connection is refused at once.
    auto closed = node("localhost");
    closed.ssh_port = qv_test::free_port("127.0.0.1");

    qv::test::HttpRecorder server(nlohmann::json{{"GET /", {{"status", 404}, {"body", "no"}}}});
    auto options = short_options(static_cast<std::uint16_t>(server.port()));
    options.attempts = 1;
    // Far longer than a refused connection on loopback takes.
    options.pause_before_first_request = std::chrono::seconds(5);
    LogCapture capture;
    EXPECT_FALSE(config::check_http01_reachability({closed}, ssh_settings(), "127.0.0.1", options));
    std::vector<std::string> logged;
    for (const auto& m : capture.at(log::Level::warn))
        if (m.starts_with("HTTP-01 validation: nc listener on ")) logged.push_back(m);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(
        "HTTP-01 validation: nc listener on 'localhost' ended with an error: nc listener: failed to connect to 'localhost': "))
        << logged[0];
}

TEST_F(Http01Probe, BodyReadInTheNamedCharset) {
    const struct {
        std::string content_type, got;
    } cases[] = {
        {"text/plain; charset=ISO-8859-1", "caf\xC3\x83\xC2\xA9"},  // the UTF-8 bytes of "é" read as Latin-1
        {"text/plain", "caf\xC3\xA9"},
        {"text/plain; charset=\"utf-8\"", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        qv::test::HttpRecorder server(
            nlohmann::json{{"GET /", {{"status", 200}, {"body", "caf\xC3\xA9"}, {"headers", {{"Content-Type", c.content_type}}}}}});
        auto options = short_options(static_cast<std::uint16_t>(server.port()));
        options.attempts = 1;
        LogCapture capture;
        ASSERT_FALSE(config::check_http01_reachability({node("localhost")}, ssh_settings(), "127.0.0.1", options));
        EXPECT_EQ(capture.at(log::Level::warn).back(),
                  std::string("HTTP-01 validation: HTTP reachability check failed: Failed to validated token: expected ") +
                      token + ", got " + c.got)
            << c.content_type;
    }
}

TEST_F(Http01Probe, RequestFailuresAreNumbered) {
    auto options = short_options(1);  // nothing listens on port 1
    LogCapture capture;
    ASSERT_FALSE(config::check_http01_reachability({node("localhost")}, ssh_settings(), "127.0.0.1", options));
    const auto warns = without_responders(capture.at(log::Level::warn));
    ASSERT_EQ(warns.size(), 4u);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_TRUE(warns[attempt].starts_with("HTTP-01 validation: GET http://127.0.0.1:1/ failed on attempt " +
                                               std::to_string(attempt) + ": "))
            << warns[attempt];
    EXPECT_TRUE(warns[3].starts_with(
        "HTTP-01 validation: HTTP reachability check failed: Failed to make GET request to http://127.0.0.1:1/: "))
        << warns[3];
}

TEST_F(Http01Probe, ResponderOutcomes) {
    auto options = short_options(8080);
    const auto label = sshd_->user() + "@localhost:" + std::to_string(sshd_->port());
    // The commands that end by themselves get a wait far above what a loaded machine needs for
    // a login; the hanging one gets a short wait that it always outlasts.
    const struct {
        std::string forced;  // empty: key not authorised
        std::chrono::seconds wait;
        std::string expected;
        std::string logged;
    } cases[] = {
        {"exit 3", std::chrono::seconds(60), "", ""},
        {"sleep 600", std::chrono::seconds(1), "nc listener on 'localhost' timed out after 1 seconds",
         "nc listener on 'localhost' timed out after 1s"},
        {"", std::chrono::seconds(60), "nc listener: failed to connect to 'localhost': SSH authentication failed for " + label, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        sshd_->clear_authorized();
        if (!c.forced.empty()) sshd_->authorize(*key_, qv_test::SshdFixture::forced_command(c.forced));
        options.responder_wait = c.wait;
        LogCapture capture;
        const auto outcome = config::start_token_responder(ssh_settings(), node("localhost"), token, {}, options);
        EXPECT_EQ(outcome ? std::string() : outcome.error(), c.expected);
        EXPECT_EQ(capture.at(log::Level::err), c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    }
}

bool port_80_free() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The real responder: bash, timeout, sudo and netcat on the node, port 80, a fresh token.
TEST_F(Http01Probe, RealResponderOnPort80) {
    for (const char* program : {"/usr/bin/sudo", "/bin/nc"}) ASSERT_TRUE(fs::exists(program)) << program << " is not installed";
    if (::geteuid() != 0 || !port_80_free()) GTEST_SKIP() << "needs root and a free port 80";
    sshd_->authorize(*key_);
    Http01Options options;  // production timings, lifetime and ports, a random token
    options.ssh.known_hosts = ssh::KnownHostsStore::open(sshd_->dir() / "known_hosts_real");
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    // The node answers on a second loopback address; the domain resolves to 127.0.0.1.
    EXPECT_TRUE(config::check_http01_reachability({node("127.0.0.2")}, ssh_settings(), "127.0.0.1", options));
    // Passing stops the responder: the check does not wait out the listener's lifetime.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const auto infos = capture.at(log::Level::info);
    EXPECT_EQ(std::count_if(infos.begin(), infos.end(), [](const std::string& m) {
                  return m.starts_with("HTTP-01 validation: starting nc listener on 127.0.0.2 with token '");
              }),
              1);
    EXPECT_EQ(infos.back(), "HTTP-01 validation: HTTP reachability check passed.");
    // The remote command ends by itself within its lifetime.
    bool freed = false;
    for (int i = 0; i < 300 && !freed; ++i) {
        freed = port_80_free();
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(freed);
}

}  // namespace
