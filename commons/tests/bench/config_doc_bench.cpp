// The configuration reader and writer on large documents: `config-doc yaml FILE` (read the
// document, write it back) on configurations of 5,000, 10,000 and 20,000 worker nodes, against
// libyaml loading the same text into its own document tree and emitting it again, in a
// process of the same kind (this program with --libyaml FILE). Meant to be run from a release
// build (cmake --preset release -DQV_BUILD_TESTS=ON, then the target config_doc_bench):
//   taskset -c 4-7 build/release/tests/bench/config_doc_bench [--rounds=N] [--instructions]
//
// Each round runs every program on every size once, in an order that alternates from round to
// round; a run's cost is its process's CPU time (user + system, from wait4). The cost per node
// is the slope between two sizes (start-up and the fixed sections cancel out); the program
// prints the slopes of both programs (5,000 to 10,000 nodes, and 10,000 to 20,000, which are
// equal when the cost is linear), their ratio, and the whole runs at 10,000 nodes.
// --instructions also runs each program once per size under valgrind's callgrind and prints
// the instructions per node (no noise from other programs, but slow).
#include "summary.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::vector<std::size_t> sizes{5'000, 10'000, 20'000};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "config_doc_bench: %s\n", what.c_str());
    std::exit(1);
}

// A configuration of existing machines: three control-plane nodes and `workers` workers.
std::string configuration(std::size_t workers) {
    std::string text =
        "settings:\n  name: bench\n  env: prod\n  ssh:\n    user: root\n    public_key: {path: /keys/id.pub}\n"
        "    private_key: {path: /keys/id}\n  global:\n    hostname: platform.example.com\n"
        "install_steps: [k8s, kubeconfig, bundle]\ninfrastructure:\n  type: k8s_installation\n"
        "  kuberenetes_cluster:\n    control_plane_nodes:\n";
    for (int i = 1; i <= 3; ++i) text += "      - hostname: 10.0.0." + std::to_string(i) + "\n        ssh_port: 22\n";
    text += "    worker_nodes:\n";
    for (std::size_t i = 0; i < workers; ++i) {
        text += "      - hostname: 10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "\n";
        text += "        ssh_port: " + std::to_string(2200 + i % 100) + "\n";
        text += "        ssh_user: deploy-" + std::to_string(i % 7) + "\n";
    }
    return text;
}

int write_out(void*, unsigned char* buffer, size_t size) { return std::fwrite(buffer, 1, size, stdout) == size; }

// libyaml's own load and emit of FILE to standard output.
int libyaml_load_emit(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    yaml_parser_t parser;
    yaml_emitter_t emitter;
    yaml_document_t document;
    if (!yaml_parser_initialize(&parser) || !yaml_emitter_initialize(&emitter)) return 1;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (!yaml_parser_load(&parser, &document)) return 1;
    yaml_emitter_set_output(&emitter, write_out, nullptr);
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_width(&emitter, -1);
    yaml_emitter_set_indent(&emitter, 2);
    // The emitter deletes the document it dumps.
    const bool ok = yaml_emitter_open(&emitter) && yaml_emitter_dump(&emitter, &document) && yaml_emitter_close(&emitter);
    yaml_emitter_delete(&emitter);
    yaml_parser_delete(&parser);
    return ok ? 0 : 1;
}

// Runs argv with its output thrown away; answers its CPU time in seconds.
double cpu_seconds(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed on " + args.back());
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The instructions callgrind counted for argv; 0 when it did not say.
double instructions(std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                               "--log-file=" + log.string()});
    cpu_seconds(args);
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("Collected : ");
        if (at != std::string::npos) return std::strtod(line.c_str() + at + 12, nullptr);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 11;
    bool count_instructions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--libyaml" && i + 1 < argc) return libyaml_load_emit(argv[i + 1]);
        if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--instructions") count_instructions = true;
        else die("usage: config_doc_bench [--rounds=N] [--instructions]");
    }
    qv_test::TempDir dir;
    std::vector<std::string> files;
    for (std::size_t n : sizes) {
        files.push_back((dir.path / ("config-" + std::to_string(n) + ".yaml")).string());
        std::ofstream(files.back()) << configuration(n);
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto product = [&](std::size_t i) { return std::vector<std::string>{QV_CONFIG_DOC_PROGRAM, "yaml", files[i]}; };
    auto baseline = [&](std::size_t i) { return std::vector<std::string>{self, "--libyaml", files[i]}; };

    // times[program][size]: 0 the product, 1 the baseline.
    std::vector<std::vector<std::vector<double>>> times(2, std::vector<std::vector<double>>(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) cpu_seconds(product(i)), cpu_seconds(baseline(i));  // warm-up
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < sizes.size() * 2; ++k) {
            // Alternate which program goes first, and the direction over the sizes.
            const std::size_t step = r % 2 ? sizes.size() * 2 - 1 - k : k;
            const std::size_t program = (step + r / 2) % 2, size = step / 2;
            times[program][size].push_back(cpu_seconds(program == 0 ? product(size) : baseline(size)));
        }
    }
    auto med = [&](std::size_t program, std::size_t size) { return summarise(times[program][size]).median; };
    auto slope_us = [&](std::size_t program, std::size_t from, std::size_t to) {
        return (med(program, to) - med(program, from)) * 1e6 / static_cast<double>(sizes[to] - sizes[from]);
    };
    std::printf("config-doc yaml against libyaml load + emit, %d alternating rounds (medians of process CPU time)\n", rounds);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Summary p = summarise(times[0][i]), b = summarise(times[1][i]);
        std::printf("  %6zu nodes   config-doc %7.1f ms (%.1f-%.1f)   libyaml %7.1f ms (%.1f-%.1f)   ratio %.2f\n",
                    sizes[i], p.median * 1e3, p.min * 1e3, p.max * 1e3, b.median * 1e3, b.min * 1e3, b.max * 1e3,
                    p.median / b.median);
    }
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
        const double p = slope_us(0, i, i + 1), b = slope_us(1, i, i + 1);
        std::printf("  per node from %zu to %zu: config-doc %.2f us, libyaml %.2f us, ratio %.2f\n", sizes[i], sizes[i + 1],
                    p, b, p / b);
    }
    if (count_instructions) {
        std::vector<double> p, b;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            p.push_back(instructions(product(i), dir.path / "callgrind.log"));
            b.push_back(instructions(baseline(i), dir.path / "callgrind.log"));
        }
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            const double n = static_cast<double>(sizes[i + 1] - sizes[i]);
            const double pn = (p[i + 1] - p[i]) / n, bn = (b[i + 1] - b[i]) / n;
            std::printf("  instructions per node from %zu to %zu: config-doc %.0f, libyaml %.0f, ratio %.2f\n", sizes[i],
                        sizes[i + 1], pn, bn, pn / bn);
        }
    }
    return 0;
}
