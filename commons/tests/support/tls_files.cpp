#include "support/tls_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace qv_test {
namespace {

namespace fs = std::filesystem;

// Runs openssl with `args`; a failure throws with what it wrote on stderr.
void openssl(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = (dir / "openssl.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start /usr/bin/openssl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(errors);
        std::stringstream text;
        text << in.rdbuf();
        std::string command;
        for (const auto& a : args) command += " " + a;
        throw std::runtime_error("openssl failed:" + command + "\n" + text.str());
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TlsFiles::TlsFiles() {
    std::string tmpl = (fs::temp_directory_path() / "qv-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The smallest configuration of `openssl ca`, the one command of openssl 3.0 that sets
    // both validity dates.
    std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << (dir_ / "index.txt").string()
                                   << "\nnew_certs_dir = " << dir_.string() << "\nserial = " << (dir_ / "serial").string()
                                   << "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n";
    std::ofstream(dir_ / "index.txt").close();
    std::ofstream(dir_ / "serial") << "1000\n";
}

TlsFiles::~TlsFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

fs::path TlsFiles::key(const std::string& name, TlsKey kind) {
    const std::string out = (dir_ / name).string();
    switch (kind) {
        case TlsKey::rsa:
            openssl(dir_, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", out});
            break;
        case TlsKey::rsa_pkcs1: openssl(dir_, {"genrsa", "-traditional", "-out", out, "2048"}); break;
        case TlsKey::ec:
            openssl(dir_, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out});
            break;
        case TlsKey::ec_sec1: openssl(dir_, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", out}); break;
        case TlsKey::ed25519: openssl(dir_, {"genpkey", "-algorithm", "ED25519", "-out", out}); break;
        case TlsKey::rsa_encrypted:
            openssl(dir_, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass",
                           "pass:secret", "-out", out});
            break;
        case TlsKey::rsa_pkcs1_encrypted:
            openssl(dir_, {"genrsa", "-traditional", "-aes256", "-passout", "pass:secret", "-out", out, "2048"});
            break;
    }
    return out;
}

fs::path TlsFiles::certificate(const std::string& name, const fs::path& key, const std::string& not_before,
                               const std::string& not_after) {
    const std::string out = (dir_ / name).string();
    const std::string subject = "/CN=" + name;
    if (not_before.empty() && not_after.empty()) {
        openssl(dir_, {"req", "-x509", "-new", "-key", key.string(), "-passin", "pass:secret", "-subj", subject, "-days",
                       "2", "-out", out});
        return out;
    }
    const std::string csr = (dir_ / (name + ".csr")).string();
    openssl(dir_, {"req", "-new", "-key", key.string(), "-passin", "pass:secret", "-subj", subject, "-out", csr});
    openssl(dir_, {"ca", "-batch", "-config", (dir_ / "ca.cnf").string(), "-selfsign", "-keyfile", key.string(),
                   "-passin", "pass:secret", "-in", csr, "-out", out, "-startdate", not_before, "-enddate", not_after,
                   "-notext"});
    return out;
}

fs::path TlsFiles::chain(const std::string& name, const fs::path& key, bool ca_first) {
    const std::string base = (dir_ / name).string();
    openssl(dir_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   base + ".ca.key", "-out", base + ".ca.pem", "-days", "2", "-subj", "/CN=Test CA for " + name,
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    openssl(dir_, {"req", "-new", "-key", key.string(), "-passin", "pass:secret", "-subj", "/CN=" + name, "-out",
                   base + ".csr"});
    openssl(dir_, {"x509", "-req", "-in", base + ".csr", "-CA", base + ".ca.pem", "-CAkey", base + ".ca.key",
                   "-set_serial", std::to_string(serial_++), "-days", "2", "-out", base + ".leaf.pem"});
    const std::string leaf = read_all(base + ".leaf.pem");
    const std::string ca = read_all(base + ".ca.pem");
    std::ofstream(dir_ / name, std::ios::binary) << (ca_first ? ca + leaf : leaf + ca);
    return dir_ / name;
}

}  // namespace qv_test
