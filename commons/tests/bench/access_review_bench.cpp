// The 133 access reviews of the permission check against the loopback Kubernetes API: the
// median wall time of 10 runs and the TLS connections the server saw. Meant to be run from a
// release build: build/release/tests/bench/access_review_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "executors/tasks/kubeconfig/models/cluster.h"
#include "executors/tasks/kubeconfig/models/permissions.h"
#include "support/kube_api_server.h"
#include "util/log.h"

using namespace installer_commons;

int main() {
    log::set_filter("off");
    qv_test::KubeApiServer api({.token = "bench-token"});
    ::setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1);
    std::vector<double> runs;
    std::size_t connections = 0;
    for (int i = 0; i < 10; ++i) {
        const std::size_t before = api.connections();
        const auto start = std::chrono::steady_clock::now();
        auto client = executors::tasks::kubeconfig::models::create_kube_client(
            {"bench", "", config::ServiceAccountToken{api.url(), util::SecretString("bench-token")}});
        if (!client) return std::fprintf(stderr, "%s\n", client.error().display().c_str()), 1;
        auto granted = executors::tasks::kubeconfig::models::check_required_permissions(*client);
        if (!granted || !*granted) return std::fprintf(stderr, "the check failed\n"), 1;
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        connections = std::max(connections, api.connections() - before);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("133 access reviews: median %.1f ms over %zu runs (min %.1f, max %.1f); at most %zu TLS connections per run\n",
                (runs[4] + runs[5]) / 2, runs.size(), runs.front(), runs.back(), connections);
    return 0;
}
