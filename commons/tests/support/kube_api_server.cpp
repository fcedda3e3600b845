/*
 * Starts a Python process that plays a Kubernetes API over HTTPS, and reads back what it logged.
 * The constructor first makes the certificates, then writes the settings, the script of answers
 * and empty logs into a temporary folder, and only then spawns the child and waits for its port.
 * While it runs, the setters rewrite script.json, and the query methods read the log and store
 * files afresh on each call, so nothing is cached on this side.
 */
#include "support/kube_api_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv_test {

namespace {

// Reads one JSON document per line. A file that cannot be opened gives an empty list, and a line
// that is not valid JSON throws.
std::vector<nlohmann::json> read_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The unnamed stream is destroyed at the end of its statement, which flushes the text before the
// rename. The temporary name lies beside the target, so the rename stays within one file system
// and replaces the file in one step.
void write_atomically(const std::filesystem::path& path, const std::string& text) {
    const auto tmp = path.string() + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);
}

}  // namespace

KubeApiServer::KubeApiServer() : KubeApiServer(Options{}) {}

KubeApiServer::KubeApiServer(Options options) : options_(std::move(options)) {
    TestCaOptions pki;
    pki.ip_addresses = {"127.0.0.1", "::1"};
    if (options_.listen != "127.0.0.1" && options_.listen != "::1") pki.ip_addresses.push_back(options_.listen);
    pki.client_certificate = options_.require_client_certificate;
    // The settings below need the certificate paths, so the CA comes first. As a member it is
    // destroyed after the destructor's body, so its files outlast the child.
    ca_ = std::make_unique<TestCa>(pki);

    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-kube-api-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // With the default major 1 and minor 31, gitVersion becomes v1.31.0.
    nlohmann::json settings{{"listen", options_.listen},
                            {"cert", ca_->server_cert().string()},
                            {"key", ca_->server_key().string()},
                            {"version", {{"major", options_.major}, {"minor", options_.minor},
                                         {"gitVersion", "v" + options_.major + "." + options_.minor + ".0"}}},
                            {"objects", options_.objects}};
    // These keys are written only for options in use, so an unset token is absent from the
    // settings rather than an empty string.
    if (options_.require_client_certificate) settings["client_ca"] = ca_->ca_cert().string();
    if (options_.token) settings["token"] = *options_.token;
    if (options_.basic) settings["basic"] = *options_.basic;
    std::ofstream(dir_ / "settings.json") << settings.dump();
    write_script();
    for (const char* log : {"requests.log", "connections.log"}) std::ofstream(dir_ / log).close();

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/commons/tests/support/kube_api_server.py",
                                  (dir_ / "settings.json").string(), dir_.string()};
    // posix_spawn wants a null-terminated array of mutable pointers. They lead into args, which
    // must not change before the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the loopback Kubernetes API");
    }
    FILE* f = ::fdopen(out[0], "r");
    unsigned port = 0;
    // Blocks until the child prints its port. End of file, when the child exits early, makes
    // fscanf return something other than 1.
    const bool started = f && std::fscanf(f, "%u", &port) == 1;
    if (f) std::fclose(f);
    if (!started) throw std::runtime_error("the loopback Kubernetes API did not start");
    port_ = static_cast<std::uint16_t>(port);
}

KubeApiServer::~KubeApiServer() {
    // kill with -1 would signal every process the caller may signal, hence the check. Waiting for
    // the child then makes sure that it no longer writes into the folder being removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string KubeApiServer::url() const {
    const bool v6 = options_.listen.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + options_.listen + "]" : options_.listen) + ":" + std::to_string(port_);
}

std::string KubeApiServer::ca_pem() const {
    std::ifstream in(ca_->ca_cert());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the whole script from options_ each time, so new reviews keep the current routes and new
// routes keep the current reviews.
void KubeApiServer::write_script() {
    nlohmann::json script{{"reviews", options_.reviews}, {"default_review", options_.default_review}, {"routes", options_.routes}};
    write_atomically(dir_ / "script.json", script.dump());
}

// Leaving out the second argument sets the default answer back to "allow", even if the options
// chose another.
void KubeApiServer::set_reviews(const nlohmann::json& reviews, const std::string& default_review) {
    options_.reviews = reviews;
    options_.default_review = default_review;
    write_script();
}

void KubeApiServer::set_routes(const nlohmann::json& routes) {
    options_.routes = routes;
    write_script();
}

std::vector<nlohmann::json> KubeApiServer::requests() const { return read_lines(dir_ / "requests.log"); }

// Empties only the request log; connections() and failed_handshakes() still count from the start.
void KubeApiServer::clear_requests() { std::ofstream(dir_ / "requests.log", std::ios::trunc).close(); }

std::vector<nlohmann::json> KubeApiServer::reviews_received() const {
    std::vector<nlohmann::json> out;
    // The path must match exactly, so a review posted with a query string is left out. The logged
    // body is a string that itself holds JSON, hence the second parse.
    for (const auto& r : requests())
        if (r["method"] == "POST" && r["path"] == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews")
            out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    return out;
}

std::size_t KubeApiServer::connections() const {
    std::size_t n = 0;
    // An entry with a "failed" key is a handshake that did not complete. Of three entries with one
    // such key, this counts 2 and failed_handshakes() counts 1.
    for (const auto& c : read_lines(dir_ / "connections.log")) n += c.contains("failed") ? 0 : 1;
    return n;
}

std::size_t KubeApiServer::failed_handshakes() const {
    std::size_t n = 0;
    for (const auto& c : read_lines(dir_ / "connections.log")) n += c.contains("failed") ? 1 : 0;
    return n;
}

std::vector<nlohmann::json> KubeApiServer::connection_log() const { return read_lines(dir_ / "connections.log"); }

nlohmann::json KubeApiServer::objects() const {
    std::ifstream in(dir_ / "objects.json");
    if (!in) return nlohmann::json::object();
    return nlohmann::json::parse(in);
}

nlohmann::json KubeApiServer::object(const std::string& key) const {
    const auto all = objects();
    // The check comes first because operator[] on a const JSON object requires the key to exist.
    return all.contains(key) ? all[key] : nlohmann::json();
}

}  // namespace qv_test
