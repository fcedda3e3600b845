#pragma once
// A real OpenSSH server (Debian's /usr/sbin/sshd) for tests, on a free loopback port, with its
// own folder, configuration, host key and authorized_keys. It is stopped (with every session
// process it started) when the fixture is destroyed.
//
// Usage:
//   qv_test::SshdFixture sshd;                              // folder + host key, not running
//   auto key = sshd.make_key("id_rsa", qv_test::KeyKind::rsa, "secret");   // ssh-keygen
//   sshd.authorize(key);                                     // plain login
//   sshd.authorize(other, qv_test::SshdFixture::forced_command("exit 1"));   // simulated machine
//   sshd.start();                                            // 127.0.0.1, free port
//   connect to 127.0.0.1:sshd.port() as sshd.user() ...
//   sshd.log();                                              // sshd's -e output so far
//   sshd.new_host_key(); sshd.restart();                     // same port, another host key
//
// authorized_keys may be changed while the server runs (sshd reads it at every login).
// The server also ends when the thread that started it ends (so a crashed test leaves no
// sshd behind): start it from the test's own thread or SetUpTestSuite.
// Options of start() add further listen addresses on the same port (e.g. "127.0.0.2", "::1").
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv_test {

// A port of HOST (a numeric address) that was free a moment ago: bound, read and closed, so
// nothing listens on it (a connection to it is refused) until someone takes it.
std::uint16_t free_port(const std::string& host);
// Whether something can listen on the IPv6 loopback address ::1 here.
bool has_ipv6_loopback();

// Key files as ssh-keygen writes them.
enum class KeyKind {
    rsa,        // RSA 2048, OpenSSH format ("BEGIN OPENSSH PRIVATE KEY")
    rsa_pem,    // RSA 2048, PKCS#1 PEM ("BEGIN RSA PRIVATE KEY"; legacy PEM encryption with a passphrase)
    rsa_pkcs8,  // RSA 2048, PKCS#8 ("BEGIN PRIVATE KEY" / "BEGIN ENCRYPTED PRIVATE KEY")
    ed25519,    // Ed25519, OpenSSH format
    ecdsa,      // ECDSA P-256, OpenSSH format
};

struct KeyPair {
    std::filesystem::path private_key;  // the private key file (mode 0600)
    std::filesystem::path public_key;   // private_key + ".pub"
    std::string public_line;            // the .pub line without its newline
    std::string passphrase;             // empty for an unencrypted key
};

class SshdFixture {
public:
    struct StartOptions {
        std::string listen_host = "127.0.0.1";
        std::vector<std::string> extra_listen_hosts;  // further loopback addresses, same port
        std::uint16_t port = 0;                        // 0: pick a free port
    };

    // Creates the folder and an Ed25519 host key; the server is not started yet.
    SshdFixture();
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    // Makes a client key pair with ssh-keygen in the fixture's folder (name is the file name).
    // ssh-keygen refuses passphrases shorter than five characters for the PEM and PKCS#8 forms.
    KeyPair make_key(std::string_view name, KeyKind kind, std::string_view passphrase = "");
    // Adds a line to authorized_keys: options (may be empty) then the public key.
    void authorize(const KeyPair& key, std::string_view options = "");
    // Removes every authorized key.
    void clear_authorized();
    // The option text `command="..."` with the command quoted for authorized_keys (sshd
    // passes the text to the user's shell; only double quotes need escaping).
    static std::string forced_command(std::string_view command);

    // Extra sshd_config lines, written before the next start.
    void add_config(std::string_view lines);
    // Replaces the host key (type as ssh-keygen -t names it); takes effect at the next start.
    void new_host_key(std::string_view type = "ed25519");

    // Starts sshd and waits until it listens; fails the test (GTest fatal) if it cannot.
    void start(const StartOptions& options);
    void start() { start(StartOptions{}); }
    // Stops the server and every process it started (sessions included).
    void stop();
    // Stops and starts again on the same port and addresses.
    void restart();
    bool running() const { return pid_ > 0; }

    std::uint16_t port() const { return port_; }
    // The login name that the server accepts (the user the tests run as).
    const std::string& user() const { return user_; }
    const std::filesystem::path& dir() const { return dir_; }
    // What sshd has written on standard error so far (it runs with -e, LogLevel VERBOSE).
    std::string log() const;
    // The host key's public line ("ssh-ed25519 AAAA... comment").
    std::string host_public_line() const;

private:
    void write_config() const;
    void write_authorized() const;
    bool try_start();

    std::filesystem::path dir_;
    std::string user_;
    std::string extra_config_;
    std::vector<std::string> authorized_;
    StartOptions options_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int start_count_ = 0;
};

}  // namespace qv_test
