/*
 * Creates throwaway certificates with openssl and runs a Python SMTP server as a child process.
 * TestCa runs one openssl command after another, each to its end, and keeps the results in its own
 * temporary folder. SmtpServer passes its options through settings.json, spawns the script and
 * waits for the port on a pipe; events() later reads the log. When a CA is given, the settings
 * hold only paths into its folder, which disappears with the TestCa, so the CA should outlive the
 * server.
 */
#include "support/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qv_test {
namespace {

// Each call gets a folder of its own, so objects that exist at the same time do not share files.
// mkdtemp fills in the XXXXXX within tmpl itself.
std::filesystem::path make_temp_dir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Runs a program to its end and throws unless it exits with 0. There is no PATH search, so args[0]
// must be a full path, and args[1] must exist because the error message uses it. The output is
// discarded, so a failure reads only like "/usr/bin/openssl req failed".
void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed");
}

}  // namespace

TestCa::TestCa() : TestCa(TestCaOptions{}) {}

TestCa::TestCa(const TestCaOptions& options) : dir_(make_temp_dir("qv-ca-")) {
    const std::string d = dir_.string();
    // Makes a self-signed root. -nodes leaves the key unencrypted, so openssl does not ask for a
    // passphrase. CA:TRUE and keyCertSign are what let verifiers accept certificates signed by it.
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Quorvane Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // Issues one certificate in three steps: a key with a signing request, a file of extensions,
    // and the signature by the CA. The order matters, since the last command reads the files of
    // the first two as well as ca.pem and ca.key.
    auto issue = [&](const std::string& name, const std::string& subject, const std::string& extensions) {
        run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj", subject});
        // x509 -req does not copy extensions from the request by default, so they go in through
        // this file. The stream closes at the end of the statement, before openssl opens the file.
        std::ofstream(dir_ / (name + ".ext")) << extensions;
        run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days", "2", "-extfile",
             d + "/" + name + ".ext"});
    };
    std::string names;
    for (const auto& n : options.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& ip : options.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    issue("server", "/CN=" + (options.dns_names.empty() ? std::string("server") : options.dns_names.front()),
          "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
    if (options.client_certificate)
        issue("client", "/CN=" + options.client_name, "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
}

TestCa::~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

SmtpServer::SmtpServer(const Options& options) : dir_(make_temp_dir("qv-smtp-")) {
    nlohmann::json settings{{"mode", options.mode},
                            {"user", options.user},
                            {"password", options.password},
                            {"mechanisms", options.mechanisms},
                            {"offer_starttls", options.offer_starttls},
                            {"refuse_noop", options.refuse_noop},
                            {"listen", options.listen}};
    // Without a CA the settings carry no cert or key entry at all.
    if (options.ca) {
        settings["cert"] = options.ca->server_cert().string();
        settings["key"] = options.ca->server_key().string();
    }
    std::ofstream(dir_ / "settings.json") << settings.dump();
    std::ofstream(dir_ / "events.log").close();

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/commons/tests/support/smtp_server.py",
                                  (dir_ / "settings.json").string(), (dir_ / "events.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error code directly, and the cleanup calls that follow do not
    // disturb it.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the test SMTP server");
    }
    FILE* f = ::fdopen(out[0], "r");
    unsigned port = 0;
    // Waits for the port that the child prints. The parent's copy of the write end is closed by
    // now, so an early exit of the child shows up as end of file.
    if (!f || std::fscanf(f, "%u", &port) != 1) {
        if (f) std::fclose(f);
        throw std::runtime_error("the test SMTP server did not start");
    }
    std::fclose(f);
    port_ = static_cast<std::uint16_t>(port);
}

SmtpServer::~SmtpServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Reads the whole log again on each call, so the result holds all events since the start, in file
// order.
std::vector<nlohmann::json> SmtpServer::events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "events.log");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace qv_test
