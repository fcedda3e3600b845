/*
 * Decides whether a server's host key is accepted, against a known-hosts file in OpenSSH's format
 * that also gains an entry for a host seen for the first time. SshClientHandler::check_server_key
 * asks KnownHostsStore::check for a verdict and turns it into yes or no, refusing when there is no
 * store or the file cannot be used. A check holds the store's mutex and then a lock file while it
 * reads, compares and perhaps rewrites the record. A process-wide registry gives users of the same
 * path the same store, so they share that mutex.
 */
#include "installer/utils/ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "installer/utils/ssh/libssh_support.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/log.h"
#include "util/net.h"
#include "util/text.h"

namespace installer_commons::installer::utils::ssh {

QV_LOG_TARGET("installer_commons::installer::utils::ssh::client")

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

// One host pattern of a line: a plain name (compared without case) or an OpenSSH hashed
// name ("|1|salt|hash", HMAC-SHA1 of the name keyed with the salt). Wildcards are not
// treated as such: this file is written by the installer, one target per line.
bool host_matches(const std::string& pattern, const std::string& field) {
    if (pattern.rfind("|1|", 0) == 0) {
        // The search starts after the three characters of "|1|". In "|1|AAAA|BBBB" the bar is at
        // 7, so the salt is the 4 characters from 3 and the hash is the rest from 8.
        auto bar = pattern.find('|', 3);
        if (bar == std::string::npos) return false;
        std::string salt = util::base64_decode(pattern.substr(3, bar - 3)).value_or("");
        std::string hash = util::base64_decode(pattern.substr(bar + 1)).value_or("");
        // Text that is not valid base64 has become empty and ends here as no match. 20 bytes is
        // the length of an SHA-1 digest, so the comparison below stays within both buffers.
        if (salt.empty() || hash.size() != 20) return false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(field.data()), field.size(), digest, &len);
        return len == 20 && std::memcmp(digest, hash.data(), 20) == 0;
    }
    // Only the pattern is lowered here; `field` must already be in lower case, as host_field
    // produces it.
    return util::ascii_lower(pattern) == field;
}

bool line_names_target(const std::string& hosts, const std::string& field) {
    std::size_t start = 0;
    // For "a,b" the pieces are "a" from 0 and "b" from 2, then start is 4 and the loop ends. The
    // `<=` lets a trailing comma yield one empty piece, which equals no non-empty field.
    while (start <= hosts.size()) {
        auto end = hosts.find(',', start);
        if (end == std::string::npos) end = hosts.size();
        if (host_matches(hosts.substr(start, end - start), field)) return true;
        start = end + 1;
    }
    return false;
}

// Serialises the file between processes for the length of one check.
class FileLock {
public:
    explicit FileLock(const fs::path& lock_path) {
        // O_CLOEXEC matters because a child process that inherited the descriptor would share the
        // lock and keep it held after this object is gone.
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno_text(errno);
            return;
        }
        // Waits for the current holder. A signal may interrupt flock without anything being wrong,
        // so EINTR tries again.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno_text(errno);
                break;
            }
        }
    }
    ~FileLock() {
        // Closing the descriptor releases the lock; the lock file itself stays for the next user.
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// Reads the whole file; a missing file is empty.
bool read_all(const fs::path& path, std::string& text, std::string& error) {
    auto read = util::read_whole_file(path);
    if (!read) {
        // Only a failure to open with ENOENT counts as a missing file. A permission or read error
        // must not pass for an empty record, or known hosts would look new.
        if (read.error().opening && read.error().code == ENOENT) return true;
        error = (read.error().opening ? "cannot open " : "cannot read ") + path.string() + ": " + errno_text(read.error().code);
        return false;
    }
    text.append(*read);
    return true;
}

// The map holds weak pointers, so a store goes away with its last user, while process_default
// keeps its store alive.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<KnownHostsStore>> stores;
    std::shared_ptr<KnownHostsStore> process_default;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<KnownHostsStore> KnownHostsStore::open(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) absolute = file;
    // From "/srv", both "known_hosts" and "./x/../known_hosts" give the key "/srv/known_hosts" and
    // so one store. The path is normalised as text, without following symbolic links.
    std::string key = absolute.lexically_normal().string();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto existing = r.stores[key].lock()) return existing;
    auto store = std::make_shared<KnownHostsStore>(absolute.lexically_normal());
    r.stores[key] = store;
    return store;
}

fs::path KnownHostsStore::file_in_state_dir(const fs::path& state_dir) { return state_dir / "known_hosts"; }

void KnownHostsStore::set_process_default(const fs::path& file) {
    // Called before the lock is taken, because open() locks the same non-recursive mutex and would
    // otherwise deadlock.
    auto store = open(file);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.process_default = std::move(store);
}

std::shared_ptr<KnownHostsStore> KnownHostsStore::process_default() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.process_default;
}

std::string KnownHostsStore::host_field(const std::string& host, std::uint16_t port) {
    // As OpenSSH names the host, so that ansible-playbook's ssh finds this record: a numeric
    // address in getnameinfo's spelling ("FD00:0::5" is "fd00::5", a zone index its
    // interface's name), the whole in lower case.
    std::string h = util::ascii_lower(util::net::numeric_host_text(host));
    // "Node1" gives "node1" on port 22 and "[node1]:2222" on port 2222, so two SSH servers on one
    // address have separate entries.
    if (port == 22) return h;
    return "[" + h + "]:" + std::to_string(port);
}

KnownHostsStore::Verdict KnownHostsStore::check(const std::string& host, std::uint16_t port, ssh_key server_key,
                                                std::string& detail) {
    const std::string field = host_field(host, port);
    const std::string type = key_type_name(server_key);
    const std::string fingerprint = sha256_fingerprint(server_key);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(server_key, &b64) != SSH_OK || b64 == nullptr) {
        detail = "cannot encode the host key of " + field;
        return Verdict::StoreFailed;
    }
    const std::string key_text = b64;
    ssh_string_free_char(b64);

    // The mutex orders threads that share this store and the lock file orders processes. Both are
    // held until return, so two first contacts cannot each read the old text and overwrite the
    // other's new entry.
    std::lock_guard guard(mutex_);
    fs::path lock_path = path_;
    lock_path += ".lock";
    std::error_code ec;
    // The error is not looked at here: if the directory is missing, opening the lock file in it
    // fails and that is reported.
    fs::create_directories(path_.parent_path(), ec);
    FileLock lock(lock_path);
    if (!lock.error().empty()) {
        detail = "cannot lock " + lock_path.string() + ": " + lock.error();
        return Verdict::StoreFailed;
    }
    std::string text;
    if (!read_all(path_, text, detail)) return Verdict::StoreFailed;

    // Set by an entry for this host with another key. The scan goes on, as a host may have several
    // lines: with an ssh-ed25519 line followed by an ssh-rsa one, an RSA key is matched on the
    // second.
    bool any_entry = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> words;
        for (auto word : util::split_whitespace(line)) words.emplace_back(word);
        if (words.empty() || words[0][0] == '#') continue;
        bool revoked = false;
        if (words[0][0] == '@') {
            if (words[0] != "@revoked") continue;  // certificate authorities are not used
            revoked = true;
            // Dropping the marker puts hosts, type and key at 0, 1 and 2, as on an ordinary line.
            words.erase(words.begin());
        }
        if (words.size() < 3 || !line_names_target(words[0], field)) continue;
        const bool same = words[1] == type && words[2] == key_text;
        if (revoked) {
            if (same) {
                detail = "the host key of " + field + " (" + type + " " + fingerprint + ") is marked revoked in " +
                         path_.string();
                return Verdict::Mismatch;
            }
            // A revoked line for some other key says nothing about this one and does not count as
            // an entry for the host.
            continue;
        }
        any_entry = true;
        if (same) return Verdict::Known;
    }
    // Reached when no line held this key. A host recorded with a key of another type also counts
    // as a mismatch, so no second key is added by itself.
    if (any_entry) {
        detail = "the host key of " + field + " (" + type + " " + fingerprint + ") differs from the one recorded in " +
                 path_.string() + "; if the machine was rebuilt, remove the old entry with ssh-keygen -R '" + field +
                 "' -f " + path_.string();
        return Verdict::Mismatch;
    }
    // A last line without a newline would otherwise run together with the new entry and spoil
    // both.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += field + " " + type + " " + key_text + "\n";
    if (auto written = util::write_file_atomically(path_, text); !written) {
        detail = written.error().chain();
        return Verdict::StoreFailed;
    }
    detail = "recorded the host key of " + field + " (" + type + " " + fingerprint + ") in " + path_.string();
    return Verdict::Recorded;
}

bool SshClientHandler::check_server_key(ssh_key server_key) {
    if (!store_) {
        QV_WARN("no known-hosts file is configured; refusing the host key of {}",
                KnownHostsStore::host_field(host_, port_));
        return false;
    }
    // A key seen for the first time is accepted once it has been written to the file. If it cannot
    // be stored it is refused, since the next connection would have nothing to compare with.
    std::string detail;
    switch (store_->check(host_, port_, server_key, detail)) {
        case KnownHostsStore::Verdict::Known: return true;
        case KnownHostsStore::Verdict::Recorded: QV_INFO("{}", detail); return true;
        case KnownHostsStore::Verdict::Mismatch: QV_WARN("{}", detail); return false;
        case KnownHostsStore::Verdict::StoreFailed:
            QV_WARN("refusing the host key of {}: {}", KnownHostsStore::host_field(host_, port_), detail);
            return false;
    }
    return false;
}

}  // namespace installer_commons::installer::utils::ssh
