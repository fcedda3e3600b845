#pragma once
// A recording HTTP(S) server on 127.0.0.1 for tests (tests/support/http_recorder.py).
//   qv::test::HttpRecorder server({{"POST /api/x", {{"status", 500}}}});
//   ... send to server.url("/api/x") ...
//   auto requests = server.requests();  // method, path, headers, body of each request
// Routes map "METHOD /path" (or "*") to {"status", "body", "headers", "delay"}; set_routes()
// changes them while the server runs. With cert/key files it serves HTTPS. Stops with the object.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

class HttpRecorder {
public:
    explicit HttpRecorder(const nlohmann::json& routes, const std::string& cert_file = {}, const std::string& key_file = {});
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    void set_routes(const nlohmann::json& routes);
    std::vector<nlohmann::json> requests() const;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

}  // namespace qv::test
