/*
 * Runs a Python HTTP server as a child process and exchanges data with it through a pipe and a
 * temporary folder. The constructor writes the routes and an empty log, spawns the child and
 * blocks until a port number arrives on the child's standard output. After that, routes.json takes
 * changes to the child and requests.log is read for what it recorded. The destructor ends the
 * child before it deletes the folder.
 */
#include "support/http_recorder.h"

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

namespace qv::test {

HttpRecorder::HttpRecorder(const nlohmann::json& routes, const std::string& cert_file, const std::string& key_file)
    : tls_(!cert_file.empty()) {
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-http-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    set_routes(routes);
    std::ofstream(dir_ / "requests.log").close();

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(QV_SOURCE_DIR) + "/commons/tests/support/http_recorder.py";
    const std::string log = (dir_ / "requests.log").string(), routes_file = (dir_ / "routes.json").string();
    std::vector<std::string> args{"/usr/bin/python3", script, log, routes_file};
    if (tls_) {
        args.push_back(cert_file);
        args.push_back(key_file);
    }
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its own write end, so a child that exits without printing a port gives
    // end of file here instead of a wait without end.
    FILE* f = ::fdopen(out[0], "r");
    if (!f || std::fscanf(f, "%d", &port_) != 1) throw std::runtime_error("the test HTTP server did not start");
    std::fclose(f);
}

HttpRecorder::~HttpRecorder() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string HttpRecorder::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// The rename replaces routes.json in one step, so a reader finds the old routes or the new ones,
// not half a file.
void HttpRecorder::set_routes(const nlohmann::json& routes) {
    std::ofstream out(dir_ / "routes.json.tmp");
    out << routes.dump();
    out.close();
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
}

std::vector<nlohmann::json> HttpRecorder::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.log");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace qv::test
