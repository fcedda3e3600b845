// The 133 access reviews of the permission check against the loopback Kubernetes API, against
// the same 133 requests sent by curl over the same number of connections. Meant to be run from
// a release build (cmake --preset release -DQV_BUILD_TESTS=ON, then the target
// access_review_bench): build/release/tests/bench/access_review_bench [ROUNDS]
//
// ROUNDS (default 15) rounds alternate which of the two goes first; the program prints both
// medians with their ranges, the ratio of the medians, the TLS connections each used, and the
// latest accept of a connection after the start of its run (from the server's connection log):
// a connection that had to wait for a SYN retry is accepted a second or more after the start,
// and the program then fails.
#include "summary.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/kubeconfig/models/permissions.h"
#include "support/kube_api_server.h"
#include "support/temp_dir.h"
#include "util/log.h"

extern char** environ;

using namespace installer_commons;
namespace models = executors::tasks::kubeconfig::models;

namespace {

constexpr const char* review_path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";

struct Run {
    double ms = 0;
    std::size_t connections = 0;
    double latest_accept_ms = 0;  // after the run's start
};

double now_epoch_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Times one run and reads what the server's connection log says about it.
Run measure(qv_test::KubeApiServer& api, const std::function<bool()>& body) {
    const std::size_t before = api.connection_log().size();
    const double start_epoch = now_epoch_s();
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
    }
    Run run;
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto log = api.connection_log();
    for (std::size_t i = before; i < log.size(); ++i) {
        if (log[i].contains("failed")) continue;
        ++run.connections;
        run.latest_accept_ms = std::max(run.latest_accept_ms, (log[i]["accepted"].get<double>() - start_epoch) * 1000);
    }
    return run;
}

bool installer_batch(const qv_test::KubeApiServer& api) {
    auto client = models::create_kube_client(
        {"bench", "", config::ServiceAccountToken{api.url(), util::SecretString("bench-token")}});
    if (!client) return std::fprintf(stderr, "%s\n", client.error().display().c_str()), false;
    auto granted = models::check_required_permissions(*client);
    return granted && *granted;
}

// One curl process: every request body as its own transfer, at most `connections` at a time.
bool curl_batch(const std::filesystem::path& config) {
    std::vector<std::string> args{"curl", "--config", config.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The curl configuration for the bodies the installer sent, over `connections` connections.
std::filesystem::path write_curl_config(const std::filesystem::path& dir, const qv_test::KubeApiServer& api,
                                        const std::vector<nlohmann::json>& bodies, std::size_t connections) {
    const auto config = dir / "curl.conf";
    std::ofstream out(config);
    out << "parallel\nparallel-max = " << connections << "\nsilent\nno-progress-meter\nshow-error\nfail\n";
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto body = dir / ("review-" + std::to_string(i) + ".json");
        std::ofstream(body) << bodies[i].dump();
        if (i) out << "next\n";
        out << "url = \"" << api.url() << review_path << "\"\n"
            << "cacert = \"" << api.ca_file().string() << "\"\n"
            << "header = \"Authorization: Bearer bench-token\"\n"
            << "header = \"Content-Type: application/json\"\n"
            << "data-binary = \"@" << body.string() << "\"\n"
            << "output = \"/dev/null\"\n";
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    log::set_filter("off");
    qv_test::KubeApiServer api({.token = "bench-token"});
    ::setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1);
    qv_test::TempDir dir;

    // A first run of the installer's batch: the bodies it sends and the connections it opens.
    const Run first = measure(api, [&] { return installer_batch(api); });
    const auto bodies = api.reviews_received();
    const auto config = write_curl_config(dir.path, api, bodies, first.connections);
    measure(api, [&] { return curl_batch(config); });

    std::vector<Run> product, baseline;
    for (int i = 0; i < rounds; ++i) {
        auto p = [&] { product.push_back(measure(api, [&] { return installer_batch(api); })); };
        auto b = [&] { baseline.push_back(measure(api, [&] { return curl_batch(config); })); };
        if (i % 2) {
            b();
            p();
        } else {
            p();
            b();
        }
    }

    auto field = [](const std::vector<Run>& runs, double Run::*member) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*member);
        return v;
    };
    auto connections = [](const std::vector<Run>& runs) {
        std::size_t lo = SIZE_MAX, hi = 0;
        for (const auto& r : runs) lo = std::min(lo, r.connections), hi = std::max(hi, r.connections);
        return std::pair{lo, hi};
    };
    const Summary ps = summarise(field(product, &Run::ms)), bs = summarise(field(baseline, &Run::ms));
    const auto [pc_lo, pc_hi] = connections(product);
    const auto [bc_lo, bc_hi] = connections(baseline);
    const double latest = std::max(summarise(field(product, &Run::latest_accept_ms)).max,
                                   summarise(field(baseline, &Run::latest_accept_ms)).max);
    std::printf("%zu access reviews, %d alternating rounds (median, min-max)\n", bodies.size(), rounds);
    std::printf("  installer batch   %8.1f ms  (%.1f-%.1f)  %zu-%zu TLS connections\n", ps.median, ps.min, ps.max, pc_lo,
                pc_hi);
    std::printf("  curl --parallel   %8.1f ms  (%.1f-%.1f)  %zu-%zu TLS connections\n", bs.median, bs.min, bs.max, bc_lo,
                bc_hi);
    std::printf("  ratio             %8.2f\n", ps.median / bs.median);
    std::printf("latest accept after a run's start: %.1f ms\n", latest);
    if (latest >= 1000) {
        std::fprintf(stderr, "a connection was accepted %.0f ms after its run started (a SYN retry)\n", latest);
        return 1;
    }
    return 0;
}
