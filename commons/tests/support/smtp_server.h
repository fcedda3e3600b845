#pragma once
// A real SMTP server for tests (Debian's python3-aiosmtpd, tests/support/smtp_server.py) on
// 127.0.0.1 and a free port, with an authenticator that accepts one user and password. Plain
// or implicit TLS (a certificate for "localhost" and 127.0.0.1 issued by a test CA that
// TestCa makes with openssl), or a silent listener that never greets. Stops with the object.
//
//   qv_test::TestCa ca;                                   // CA + server certificate
//   qv_test::SmtpServer server({.mode = "tls", .ca = &ca});
//   ... connect to 127.0.0.1:server.port() ...
//   server.events();   // {"event":"ehlo","name":"[127.0.0.1]"}, {"event":"auth",...}, ...
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv_test {

// What a TestCa issues: the server certificate's names, and optionally a client certificate.
struct TestCaOptions {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    bool client_certificate = false;
    std::string client_name = "installer-test";  // the client certificate's common name
};

// A certificate authority made for one test, and a server certificate it issued.
class TestCa {
public:
    TestCa();
    explicit TestCa(const TestCaOptions& options);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    std::filesystem::path ca_cert() const { return dir_ / "ca.pem"; }
    std::filesystem::path server_cert() const { return dir_ / "server.pem"; }
    std::filesystem::path server_key() const { return dir_ / "server.key"; }
    // Issued only with TestCaOptions::client_certificate.
    std::filesystem::path client_cert() const { return dir_ / "client.pem"; }
    std::filesystem::path client_key() const { return dir_ / "client.key"; }

private:
    std::filesystem::path dir_;
};

class SmtpServer {
public:
    struct Options {
        std::string mode = "plain";  // "plain", "tls" or "silent"
        const TestCa* ca = nullptr;  // needed for "tls" and for offer_starttls
        std::string user = "mailer";
        std::string password = "s3cret-Pa55";
        std::vector<std::string> mechanisms{"PLAIN", "LOGIN"};
        bool offer_starttls = false;
        bool refuse_noop = false;
        std::string listen = "127.0.0.1";  // a loopback address
    };

    explicit SmtpServer(const Options& options);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // What the server saw, in order.
    std::vector<nlohmann::json> events() const;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qv_test
