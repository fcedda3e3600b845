#pragma once
// The server-key policy: the host key a target (host and port) showed the first time is
// recorded in a known_hosts file (OpenSSH format) and every later connection to that target
// must show the same key. The operator removes an entry after rebuilding a machine with
//   ssh-keygen -R '[host]:port' -f <file>        (plain "host" for port 22)
#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace installer_commons::installer::utils::ssh {

class KnownHostsStore {
public:
    enum class Verdict {
        Known,        // an entry for the target holds this key
        Recorded,     // no entry for the target: this key was added
        Mismatch,     // the target's entry holds another key (or a key of another type)
        StoreFailed,  // the file could not be read or written
    };

    // The store of one file; every call with the same path answers the same store, so that
    // lookups and additions of all connections are serialised.
    static std::shared_ptr<KnownHostsStore> open(const std::filesystem::path& file);
    // The file under the installer's state directory.
    static std::filesystem::path file_in_state_dir(const std::filesystem::path& state_dir);

    // The store used by connections that are not given one (set once at start-up).
    static void set_process_default(const std::filesystem::path& file);
    static std::shared_ptr<KnownHostsStore> process_default();

    // Looks the target up and records the key when the target has no entry. `detail` gets a
    // one-line explanation for the log.
    Verdict check(const std::string& host, std::uint16_t port, ssh_key server_key, std::string& detail);

    const std::filesystem::path& path() const { return path_; }

    // The host field of an entry: "host" for port 22, "[host]:port" otherwise.
    static std::string host_field(const std::string& host, std::uint16_t port);

    explicit KnownHostsStore(std::filesystem::path file) : path_(std::move(file)) {}

private:
    std::filesystem::path path_;
    std::mutex mutex_;
};

// Judges the server's host key for one connection attempt.
class SshClientHandler {
public:
    SshClientHandler(std::string host, std::uint16_t port, std::shared_ptr<KnownHostsStore> store)
        : host_(std::move(host)), port_(port), store_(std::move(store)) {}

    // Accept (true) or reject (false) the key the server showed during key exchange.
    bool check_server_key(ssh_key server_key);

private:
    std::string host_;
    std::uint16_t port_;
    std::shared_ptr<KnownHostsStore> store_;
};

}  // namespace installer_commons::installer::utils::ssh
