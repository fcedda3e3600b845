// The 133 access reviews of the permission check, against the same 133 requests sent by curl
// over the same number of connections. Meant to be run from a release build (cmake --preset
// release -DQV_BUILD_TESTS=ON, then the target access_review_bench):
//   build/release/tests/bench/access_review_bench [ROUNDS]
//
// Two servers answer in turn. First the tests' loopback Kubernetes API (a Python program):
// it spends most of a millisecond on each request, so both clients mostly wait for it, and the
// program prints that server's own CPU time per run beside the clients' times. Then a small
// native responder in this program (OpenSSL, a thread per connection, the same certificate,
// token check and answer), whose cost per request is far below either client's: there the
// times are the clients' own.
//
// The installer's batch runs inside this program, which has started long before the clock; so
// the curl it is compared with has started too: a curl process whose configuration is a FIFO
// is loaded and has initialised its libraries, blocked on opening the FIFO, before the clock
// starts; the clock then runs from writing the configuration to curl's exit. Both clients
// resolve, connect and shake hands inside the clock. The same curl as a whole new process
// (spawned on the clock) is measured beside it, and so is curl's start-up alone (a no-op run:
// file:///dev/null to /dev/null).
//
// For each server, ROUNDS (default 15) rounds alternate which client goes first; the program
// prints each client's median with its range, the ratio of the installer's time to the
// started curl's and to the whole curl process's (median and range of the rounds' ratios), the
// TLS connections each used, and the latest accept of a connection after the start of its run:
// a connection that had to wait for a SYN retry is accepted a second or more after the start,
// and the program then fails.
#include "summary.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "access_review_bench: %s\n", message.c_str());
    std::exit(1);
}

double now_epoch_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The access reviews over HTTP/1.1 and TLS, answered as the loopback API answers them: 201
// with the review's spec and "allowed"; 401 without the token, 404 for any other request.
class NativeReviewApi {
public:
    NativeReviewApi(const qv_test::TestCa& ca, const std::string& token) : authorization_("Bearer " + token) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca.server_cert().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, ca.server_key().c_str(), SSL_FILETYPE_PEM) != 1)
            die("the native responder cannot load its certificate");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 256) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            die("the native responder cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~NativeReviewApi() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);  // accept() returns
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    NativeReviewApi(const NativeReviewApi&) = delete;
    NativeReviewApi& operator=(const NativeReviewApi&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // When each connection so far was accepted (wall clock, seconds).
    std::vector<double> accepts() const {
        std::lock_guard lock(mutex_);
        return accepts_;
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                die("accept failed");
            }
            const double accepted = now_epoch_s();
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex_);
            accepts_.push_back(accepted);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static std::string header(std::string_view head, std::string_view name) {
        std::size_t at = head.find("\r\n");
        while (at != std::string_view::npos) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
            const std::size_t colon = line.find(':');
            if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
            at = next;
        }
        return {};
    }

    std::string answer(std::string_view head, const std::string& body) const {
        auto reply = [](int code, const char* reason, const nlohmann::json& payload) {
            const std::string data = payload.dump();
            return "HTTP/1.1 " + std::to_string(code) + " " + reason +
                   "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(data.size()) + "\r\n\r\n" +
                   data;
        };
        auto failure = [&](int code, const char* reason, const char* message) {
            return reply(code, reason,
                         {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
                          {"status", "Failure"}, {"message", message}, {"reason", reason}, {"code", code}});
        };
        if (!head.starts_with(std::string("POST ") + review_path + " HTTP/1.1"))
            return failure(404, "NotFound", "the server could not find the requested resource");
        if (header(head, "authorization") != authorization_) return failure(401, "Unauthorized", "Unauthorized");
        const auto review = nlohmann::json::parse(body, nullptr, false);
        if (!review.is_object() || !review.contains("spec"))
            return failure(400, "BadRequest", "not a SelfSubjectAccessReview");
        return reply(201, "Created",
                     {{"kind", "SelfSubjectAccessReview"}, {"apiVersion", "authorization.k8s.io/v1"},
                      {"metadata", {{"creationTimestamp", nullptr}}}, {"spec", review["spec"]},
                      {"status", {{"allowed", true}}}});
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            std::string in;
            char buffer[16384];
            auto read_more = [&] {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
                return n > 0;
            };
            for (;;) {
                std::size_t head_end;
                bool open = true;
                while ((head_end = in.find("\r\n\r\n")) == std::string::npos && (open = read_more())) {
                }
                if (!open) break;
                const std::string head = in.substr(0, head_end);
                const std::size_t length = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
                while (in.size() < head_end + 4 + length && (open = read_more())) {
                }
                if (!open) break;
                const std::string body = in.substr(head_end + 4, length);
                in.erase(0, head_end + 4 + length);
                const std::string reply = answer(head, body);
                if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    std::string authorization_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<double> accepts_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A server the clients run against: its address, when it accepted each connection so far,
// and, when it is a process of its own, that process.
struct Target {
    std::string url;
    std::function<std::vector<double>()> accepts;
    pid_t server_pid = -1;
};

// A process's CPU time so far (user and system), in milliseconds.
double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) die("cannot read the server's CPU time");
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
    double ms = 0;
    std::size_t connections = 0;
    double latest_accept_ms = 0;  // after the run's start
    double server_cpu_ms = 0;
};

// Times one run and reads what the server says about it; `before_clock` runs first, untimed.
Run measure(const Target& target, const std::function<bool()>& body, const std::function<void()>& before_clock = {}) {
    if (before_clock) before_clock();
    const std::size_t before = target.accepts().size();
    const double cpu_before = target.server_pid > 0 ? process_cpu_ms(target.server_pid) : 0;
    const double start_epoch = now_epoch_s();
    const auto start = std::chrono::steady_clock::now();
    if (!body()) die("a run failed");
    Run run;
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (target.server_pid > 0) run.server_cpu_ms = process_cpu_ms(target.server_pid) - cpu_before;
    const auto accepts = target.accepts();
    for (std::size_t i = before; i < accepts.size(); ++i) {
        ++run.connections;
        run.latest_accept_ms = std::max(run.latest_accept_ms, (accepts[i] - start_epoch) * 1000);
    }
    return run;
}

bool installer_batch(const std::string& url) {
    auto client =
        models::create_kube_client({"bench", "", config::ServiceAccountToken{url, util::SecretString("bench-token")}});
    if (!client) return std::fprintf(stderr, "%s\n", client.error().display().c_str()), false;
    auto granted = models::check_required_permissions(*client);
    return granted && *granted;
}

// curl with these arguments after its name.
pid_t spawn_curl(std::vector<std::string> args) {
    args.insert(args.begin(), "curl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start curl");
    return pid;
}

bool curl_succeeded(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One curl process: every request body as its own transfer, at most `connections` at a time.
bool curl_batch(const std::filesystem::path& config) { return curl_succeeded(spawn_curl({"--config", config.string()})); }

// curl's start-up alone: a run that loads it, initialises its libraries, reads its default
// configuration and copies nothing to nowhere (no name lookup, no connection).
bool curl_no_op() { return curl_succeeded(spawn_curl({"--silent", "--output", "/dev/null", "file:///dev/null"})); }

// The same curl started before the clock. It reads its configuration from a FIFO: start()
// returns once curl has opened it (loaded, its libraries initialised, its default
// configuration read), and run() writes the configuration and waits for curl's end.
class StartedCurl {
public:
    StartedCurl(std::filesystem::path fifo, const std::filesystem::path& config) : fifo_(std::move(fifo)) {
        std::ifstream in(config);
        config_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (config_.empty() || ::mkfifo(fifo_.c_str(), 0600) != 0) die("cannot make the FIFO for curl's configuration");
    }
    StartedCurl(const StartedCurl&) = delete;
    StartedCurl& operator=(const StartedCurl&) = delete;

    void start() {
        pid_ = spawn_curl({"--config", fifo_.string()});
        // Without a reader the open fails (ENXIO): retried until curl opens the FIFO.
        for (;;) {
            fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ >= 0) break;
            if (errno != ENXIO && errno != EINTR) die("cannot open the FIFO for curl's configuration");
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) die("curl ended before reading its configuration");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }

    bool run() {
        std::string_view rest = config_;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd_);
        fd_ = -1;
        return curl_succeeded(pid_) && rest.empty();
    }

private:
    std::filesystem::path fifo_;
    std::string config_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// The curl configuration for the bodies the installer sent, over `connections` connections.
std::filesystem::path write_curl_config(const std::filesystem::path& config, const std::string& url,
                                        const std::filesystem::path& ca_file,
                                        const std::vector<std::filesystem::path>& bodies, std::size_t connections) {
    std::ofstream out(config);
    out << "parallel\nparallel-max = " << connections << "\nsilent\nno-progress-meter\nshow-error\nfail\n";
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (i) out << "next\n";
        out << "url = \"" << url << review_path << "\"\n"
            << "cacert = \"" << ca_file.string() << "\"\n"
            << "header = \"Authorization: Bearer bench-token\"\n"
            << "header = \"Content-Type: application/json\"\n"
            << "data-binary = \"@" << bodies[i].string() << "\"\n"
            << "output = \"/dev/null\"\n";
    }
    return config;
}

std::vector<double> field(const std::vector<Run>& runs, double Run::*member) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*member);
    return v;
}

// The installer's time over the baseline's, round by round.
std::vector<double> ratios(const std::vector<Run>& product, const std::vector<Run>& baseline) {
    std::vector<double> v;
    for (std::size_t i = 0; i < product.size(); ++i) v.push_back(product[i].ms / baseline[i].ms);
    return v;
}

void print_client(const char* name, const std::vector<Run>& runs) {
    const Summary s = summarise(field(runs, &Run::ms));
    std::size_t lo = SIZE_MAX, hi = 0;
    for (const auto& r : runs) lo = std::min(lo, r.connections), hi = std::max(hi, r.connections);
    std::printf("  %-30s %8.1f ms  (%.1f-%.1f)  %zu-%zu TLS connections\n", name, s.median, s.min, s.max, lo, hi);
}

// Both clients against one server, `rounds` rounds; prints the figures and answers the latest
// accept after a run's start.
double compare(const char* title, const Target& target, const std::filesystem::path& curl_config,
               const std::filesystem::path& fifo, int rounds) {
    StartedCurl started(fifo, curl_config);
    auto started_run = [&] { return measure(target, [&] { return started.run(); }, [&] { started.start(); }); };
    auto whole_run = [&] { return measure(target, [&] { return curl_batch(curl_config); }); };
    auto no_op_run = [&] { return measure(target, curl_no_op); };
    measure(target, [&] { return installer_batch(target.url); });  // unmeasured, as the first of each
    started_run();
    whole_run();
    no_op_run();
    std::vector<Run> product, baseline, whole, no_op;
    int round = 0;
    alternate(
        rounds, [&] { product.push_back(measure(target, [&] { return installer_batch(target.url); })); },
        [&] {
            // The curls in turn too.
            if (round++ % 2) {
                no_op.push_back(no_op_run());
                whole.push_back(whole_run());
                baseline.push_back(started_run());
            } else {
                baseline.push_back(started_run());
                whole.push_back(whole_run());
                no_op.push_back(no_op_run());
            }
        });
    std::printf("%s\n", title);
    print_client("installer batch", product);
    print_client("curl --parallel, started", baseline);
    print_client("curl --parallel, whole process", whole);
    const Summary su = summarise(field(no_op, &Run::ms)), rs = summarise(ratios(product, baseline)),
                  rw = summarise(ratios(product, whole));
    std::printf("  %-30s %8.1f ms  (%.1f-%.1f)\n", "curl's start-up (no-op run)", su.median, su.min, su.max);
    std::printf("  ratio to curl, started         %8.2f     (%.2f-%.2f)  like with like\n", rs.median, rs.min,
                rs.max);
    std::printf("  ratio to curl, whole process   %8.2f     (%.2f-%.2f)  curl's start-up included\n", rw.median,
                rw.min, rw.max);
    if (target.server_pid > 0) {
        const Summary sp = summarise(field(product, &Run::server_cpu_ms));
        const Summary sb = summarise(field(baseline, &Run::server_cpu_ms));
        std::printf("  the server's own CPU time in a run: %.0f ms (%.0f-%.0f) with the installer, %.0f ms (%.0f-%.0f) "
                    "with curl\n",
                    sp.median, sp.min, sp.max, sb.median, sb.min, sb.max);
    }
    return std::max({summarise(field(product, &Run::latest_accept_ms)).max,
                     summarise(field(baseline, &Run::latest_accept_ms)).max,
                     summarise(field(whole, &Run::latest_accept_ms)).max});
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    log::set_filter("off");
    qv_test::KubeApiServer api({.token = "bench-token"});
    ::setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1);
    qv_test::TempDir dir;
    const Target python{api.url(),
                        [&] {
                            std::vector<double> out;
                            for (const auto& c : api.connection_log())
                                if (!c.contains("failed")) out.push_back(c["accepted"].get<double>());
                            return out;
                        },
                        api.pid()};
    NativeReviewApi native_api(api.ca(), "bench-token");
    const Target native{native_api.url(), [&] { return native_api.accepts(); }};

    // A first run of the installer's batch: the bodies it sends and the connections it opens.
    const Run first = measure(python, [&] { return installer_batch(api.url()); });
    std::vector<std::filesystem::path> bodies;
    for (const auto& review : api.reviews_received()) {
        bodies.push_back(dir.path / ("review-" + std::to_string(bodies.size()) + ".json"));
        std::ofstream(bodies.back()) << review.dump();
    }
    const auto python_config =
        write_curl_config(dir.path / "python.conf", api.url(), api.ca_file(), bodies, first.connections);
    const auto native_config =
        write_curl_config(dir.path / "native.conf", native_api.url(), api.ca_file(), bodies, first.connections);

    std::printf("%zu access reviews, %d alternating rounds against each server (median, min-max)\n", bodies.size(),
                rounds);
    const double python_latest =
        compare("the tests' loopback Kubernetes API (Python):", python, python_config, dir.path / "python.fifo", rounds);
    const double native_latest =
        compare("a native responder (OpenSSL, in this program):", native, native_config, dir.path / "native.fifo", rounds);
    const double latest = std::max(python_latest, native_latest);
    std::printf("latest accept after a run's start: %.1f ms\n", latest);
    if (latest >= 1000) {
        // Returned, not exited: the loopback API's process is stopped on the way out.
        std::fprintf(stderr, "access_review_bench: a connection was accepted %d ms after its run started (a SYN retry)\n",
                     static_cast<int>(latest));
        return 1;
    }
    return 0;
}
